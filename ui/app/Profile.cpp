/*
 * Keeps the per-user INI profile as an ordered list of sections, each an ordered list of decoded
 * key and value pairs. Every public call parses the whole file with ReadIni, then looks up or
 * edits that in-memory copy with FindValue, SetValue or RemoveValue. A write then saves the whole
 * copy with WriteIni. Nothing is kept between calls except the cached file path, so each write is
 * a full read, modify and rewrite.
 */
#include "ui/app/Profile.h"

#include "platform/ports/PortList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct SIniSection {
    QString name;                                     // decoded
    std::vector<std::pair<QString, QString>> entries; // decoded key, value
};
using IniFile = std::vector<SIniSection>;

const QString kRecentSection = QStringLiteral("Recent File List");
const QString kSettingsSection = QStringLiteral("Settings");
const QString kCompactKey = QStringLiteral("compact");
const QString kCompactBarsKey = QStringLiteral("CompactBars");

// The characters that EncodeSection turns into %XX. All of them are below 0x80, so two hex digits
// always suffice.
bool NeedsEscape(QChar ch) {
    const char16_t c = ch.unicode();
    return c < 0x20 || c == 0x7F || c == u'%' || c == u'/' || c == u'\\' || c == u'[' ||
           c == u']' || c == u'=';
}

// Returns -1 for anything that is not a hex digit; every caller checks both digits before
// combining them.
int HexValue(QChar ch) {
    const char16_t c = ch.unicode();
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// A value stays bare only when trimming would not change it, it does not start with '@', and it
// holds no control character, quote, backslash, ';' or ','. For example, " a" is written as "\"
// a\"".
QString QuoteValue(const QString& value) {
    bool plain = value == value.trimmed() && !value.startsWith(QLatin1Char('@'));
    for (QChar ch : value) {
        if (ch.unicode() < 0x20 || ch == QLatin1Char('"') || ch == QLatin1Char('\\') ||
            ch == QLatin1Char(';') || ch == QLatin1Char(',')) {
            plain = false;
        }
    }
    if (plain) {
        return value;
    }
    QString out = QStringLiteral("\"");
    for (QChar ch : value) {
        switch (ch.unicode()) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            // A control character without a named escape, such as 0x01, is written as \x01;
            // UnquoteValue reads it back.
            if (ch.unicode() < 0x20) {
                out += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
            } else {
                out += ch;
            }
        }
    }
    return out + QLatin1Char('"');
}

// Unquoted text comes back trimmed. Quoted text is read up to the first unescaped quote, or to the
// end if there is none; anything after the closing quote is dropped.
QString UnquoteValue(const QString& raw) {
    QString text = raw.trimmed();
    if (!text.startsWith(QLatin1Char('"'))) {
        return text;
    }
    QString out;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (ch == QLatin1Char('"')) {
            break;
        }
        // A backslash as the last character is kept literally.
        if (ch != QLatin1Char('\\') || i + 1 >= text.size()) {
            out += ch;
            continue;
        }
        const QChar next = text[++i];
        if (next == QLatin1Char('n')) {
            out += QLatin1Char('\n');
        } else if (next == QLatin1Char('r')) {
            out += QLatin1Char('\r');
        } else if (next == QLatin1Char('t')) {
            out += QLatin1Char('\t');
        } else if (next == QLatin1Char('x') && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += QChar(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

// A missing or unreadable file yields an empty list, so every lookup falls back to its default.
IniFile ReadIni() {
    IniFile file;
    QFile in(CProfile::FilePath());
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return file;
    }
    SIniSection* current = nullptr;
    const QString text = QString::fromUtf8(in.readAll());
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        // Trimming also removes a stray carriage return left by a CRLF line ending.
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = CProfile::DecodeSection(line.mid(1, line.size() - 2));
            const auto found = std::find_if(file.begin(), file.end(),
                                            [&](const SIniSection& s) { return s.name == name; });
            if (found != file.end()) {
                // A repeated section header continues the earlier section, so each name appears in
                // the list only once. `current` is set again after every push_back, so it never
                // points into storage the vector has moved.
                current = &*found;
            } else {
                file.push_back({name, {}});
                current = &file.back();
            }
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A line with no '=', with an empty key, or before any section header is skipped.
        if (eq <= 0 || current == nullptr) {
            continue;
        }
        const QString key = CProfile::DecodeSection(line.left(eq).trimmed());
        const QString value = UnquoteValue(line.mid(eq + 1));
        auto& entries = current->entries;
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.first == key; });
        if (found != entries.end()) {
            // With a duplicate key, the last value wins and the first position is kept.
            found->second = value;
        } else {
            entries.emplace_back(key, value);
        }
    }
    return file;
}

// Sections left without entries are not written, so removing a section's last key also drops its
// header.
void WriteIni(const IniFile& file) {
    const QString path = CProfile::FilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString text;
    for (const SIniSection& section : file) {
        if (section.entries.empty()) {
            continue;
        }
        if (!text.isEmpty()) {
            text += QLatin1Char('\n');
        }
        text += QLatin1Char('[') + CProfile::EncodeSection(section.name) + QStringLiteral("]\n");
        for (const auto& [key, value] : section.entries) {
            text += CProfile::EncodeSection(key) + QLatin1Char('=') + QuoteValue(value) +
                    QLatin1Char('\n');
        }
    }
    // QSaveFile writes to a temporary file and renames it over the profile on commit. If opening
    // fails, the old file is left untouched.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return;
    }
    out.write(text.toUtf8());
    out.commit();
}

// Returns a pointer into `file`, valid only while that list is unchanged. ReadIni merges repeated
// sections, so the first match is the only one.
const QString* FindValue(const IniFile& file, const QString& section, const QString& key) {
    for (const SIniSection& s : file) {
        if (s.name != section) {
            continue;
        }
        for (const auto& [k, v] : s.entries) {
            if (k == key) {
                return &v;
            }
        }
    }
    return nullptr;
}

// A new section is appended at the end, and a new key at the end of its section. An existing key
// is replaced where it is, so the file's order stays stable across writes.
void SetValue(IniFile& file, const QString& section, const QString& key, const QString& value) {
    auto found = std::find_if(file.begin(), file.end(),
                              [&](const SIniSection& s) { return s.name == section; });
    if (found == file.end()) {
        file.push_back({section, {}});
        found = file.end() - 1;
    }
    for (auto& [k, v] : found->entries) {
        if (k == key) {
            v = value;
            return;
        }
    }
    found->entries.emplace_back(key, value);
}

void RemoveValue(IniFile& file, const QString& section, const QString& key) {
    for (SIniSection& s : file) {
        if (s.name == section) {
            std::erase_if(s.entries, [&](const auto& e) { return e.first == key; });
        }
    }
}

} // namespace

QString CProfile::FilePath() {
    // The folder QSettings uses for an INI profile of this organisation and application, which
    // honours QSettings::setPath (the tests point it at a temporary folder before the first call).
    static const QString path = QSettings(QSettings::IniFormat, QSettings::UserScope,
                                          QStringLiteral("Vel-Mora"), QStringLiteral("kestrel"))
                                    .fileName();
    return path;
}

QString CProfile::EncodeSection(const QString& section) {
    QString out;
    out.reserve(section.size());
    for (QChar ch : section) {
        if (NeedsEscape(ch)) {
            // The arg gives "%" plus two lower-case digits; toUpper makes them upper case, so '/'
            // (0x2F) becomes "%2F".
            out += QStringLiteral("%%1").arg(ch.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        } else {
            out += ch;
        }
    }
    return out;
}

QString CProfile::DecodeSection(const QString& encoded) {
    QString out;
    out.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        // A '%' without two hex digits after it is kept as it is, so "100%" decodes to itself.
        if (encoded[i] == QLatin1Char('%') && i + 2 < encoded.size() &&
            HexValue(encoded[i + 1]) >= 0 && HexValue(encoded[i + 2]) >= 0) {
            out += QChar(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
            i += 2;
            continue;
        }
        out += encoded[i];
    }
    return out;
}

int CProfile::GetInt(const QString& section, const QString& key, int defaultValue) const {
    const IniFile file = ReadIni();
    const QString* value = FindValue(file, section, key);
    if (value == nullptr) {
        return defaultValue;
    }
    bool ok = false;
    // A value that is not an integer, such as "abc", yields the default, just like a missing key.
    const int number = value->toInt(&ok);
    return ok ? number : defaultValue;
}

void CProfile::WriteInt(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

QString CProfile::GetString(const QString& section, const QString& key,
                            const QString& defaultValue) const {
    const IniFile file = ReadIni();
    const QString* value = FindValue(file, section, key);
    return value != nullptr ? *value : defaultValue;
}

void CProfile::WriteString(const QString& section, const QString& key, const QString& value) {
    IniFile file = ReadIni();
    SetValue(file, section, key, value);
    WriteIni(file);
}

void CProfile::RemoveKey(const QString& section, const QString& key) {
    IniFile file = ReadIni();
    // When the key is absent, nothing is written, so no file is created just to remove nothing.
    if (FindValue(file, section, key) == nullptr) {
        return;
    }
    RemoveValue(file, section, key);
    WriteIni(file);
}

QStringList CProfile::ValuesInKeyOrder(const QString& section) const {
    const IniFile file = ReadIni();
    std::vector<std::pair<QString, QString>> entries;
    for (const SIniSection& s : file) {
        if (s.name == section) {
            entries = s.entries;
        }
    }
    // Keys are compared as UTF-8 standard strings.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return kestrel::platform::NaturalLess(a.first.toStdString(), b.first.toStdString());
    });
    QStringList values;
    for (const auto& entry : entries) {
        // Empty values are dropped, so the list can be shorter than the section.
        if (!entry.second.isEmpty()) {
            values << entry.second;
        }
    }
    return values;
}

bool CProfile::IsCompactBar(const QString& port) const {
    const IniFile file = ReadIni();
    const QString* own = FindValue(file, QStringLiteral("recent.") + port, kCompactKey);
    const QString* fallback = FindValue(file, kSettingsSection, kCompactBarsKey);
    // The port's own entry wins even when it is 0. A value that is not a number reads as 0,
    // meaning unfolded.
    const QString* value = own != nullptr ? own : fallback;
    return value != nullptr && value->toInt() != 0;
}

void CProfile::WriteCompactBar(const QString& port, bool compact) {
    WriteInt(QStringLiteral("recent.") + port, kCompactKey, compact ? 1 : 0);
}

bool CProfile::IsCompactBarsDefault() const {
    return GetInt(kSettingsSection, kCompactBarsKey, 0) != 0;
}

void CProfile::WriteCompactBarsDefault(bool compact) {
    WriteInt(kSettingsSection, kCompactBarsKey, compact ? 1 : 0);
}

QStringList CProfile::RecentFiles() const {
    QStringList files;
    // Each GetString call reads the file again. Empty or missing slots are skipped, so the result
    // has no gaps.
    for (int i = 1; i <= kRecentFiles; ++i) {
        const QString path = GetString(kRecentSection, QStringLiteral("File%1").arg(i));
        if (!path.isEmpty()) {
            files << path;
        }
    }
    return files;
}

void CProfile::AddRecentFile(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    // Moves the path to the front without duplicating it and keeps four. For example, [A,B,C,D]
    // plus C gives [C,A,B,D], and then plus E gives [E,C,A,B].
    QStringList files = RecentFiles();
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kRecentFiles) {
        files.removeLast();
    }
    IniFile file = ReadIni();
    // Every slot is rewritten in one pass, and slots past the list's end are removed, so no stale
    // FileN survives a shorter list.
    for (int i = 1; i <= kRecentFiles; ++i) {
        const QString key = QStringLiteral("File%1").arg(i);
        if (i <= files.size()) {
            SetValue(file, kRecentSection, key, files[i - 1]);
        } else {
            RemoveValue(file, kRecentSection, key);
        }
    }
    WriteIni(file);
}
