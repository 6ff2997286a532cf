/*
 * Keeps integers, strings, naturally ordered section values and a most-recent file list in a
 * per-user INI file through QSettings. Every call opens its own QSettings from Store(), and each
 * write syncs at once, so a later read sees it. Section names pass through EncodeSection before
 * they become a group, so a "/" or "\" in a port name cannot split it into nested groups.
 */
#include "ui/Profile.h"

#include "platform/PortList.h"

#include <QSettings>

#include <algorithm>

namespace {

// The slash added here is the only group separator: section "/dev/ttyS0" with key "Baud" gives
// "%2Fdev%2FttyS0/Baud".
QString Key(const QString& section, const QString& key) {
    return CProfile::EncodeSection(section) + QLatin1Char('/') + key;
}

QSettings Store() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vel-Mora"),
                     QStringLiteral("kestrel"));
}

const QString kRecentSection = QStringLiteral("Recent File List");

} // namespace

QString CProfile::EncodeSection(const QString& section) {
    QString out;
    out.reserve(section.size());
    for (QChar ch : section) {
        // "%" is encoded too, so a literal "%2F" in a name becomes "%252F" and decodes back to
        // itself rather than to "/".
        if (ch == QLatin1Char('%')) {
            out += QStringLiteral("%25");
        } else if (ch == QLatin1Char('/')) {
            out += QStringLiteral("%2F");
        } else if (ch == QLatin1Char('\\')) {
            out += QStringLiteral("%5C");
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
        // Needs two characters after the "%"; any other code, or a trailing "%", is copied as it
        // stands.
        if (encoded[i] == QLatin1Char('%') && i + 2 < encoded.size()) {
            const QString code = encoded.mid(i + 1, 2).toUpper();
            if (code == QLatin1String("25")) {
                out += QLatin1Char('%');
                i += 2;
                continue;
            }
            if (code == QLatin1String("2F")) {
                out += QLatin1Char('/');
                i += 2;
                continue;
            }
            if (code == QLatin1String("5C")) {
                out += QLatin1Char('\\');
                i += 2;
                continue;
            }
        }
        out += encoded[i];
    }
    return out;
}

int CProfile::GetInt(const QString& section, const QString& key, int defaultValue) const {
    bool ok = false;
    // A missing key and a non-numeric value both give the default.
    const int value = Store().value(Key(section, key)).toInt(&ok);
    return ok ? value : defaultValue;
}

void CProfile::WriteInt(const QString& section, const QString& key, int value) {
    QSettings settings = Store();
    settings.setValue(Key(section, key), value);
    settings.sync();
}

QString CProfile::GetString(const QString& section, const QString& key,
                            const QString& defaultValue) const {
    const QVariant value = Store().value(Key(section, key));
    // Only a missing key gives the default; a stored empty value comes back empty.
    return value.isValid() ? value.toString() : defaultValue;
}

void CProfile::WriteString(const QString& section, const QString& key, const QString& value) {
    QSettings settings = Store();
    settings.setValue(Key(section, key), value);
    settings.sync();
}

QStringList CProfile::ValuesInKeyOrder(const QString& section) const {
    QSettings settings = Store();
    settings.beginGroup(EncodeSection(section));
    QStringList keys = settings.childKeys();
    // NaturalLess makes the order numeric-aware whatever order childKeys returns; keys with empty
    // values are then dropped.
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        return kestrel::platform::NaturalLess(a.toStdString(), b.toStdString());
    });
    QStringList values;
    for (const QString& key : keys) {
        const QString value = settings.value(key).toString();
        if (!value.isEmpty()) {
            values << value;
        }
    }
    return values;
}

QStringList CProfile::RecentFiles() const {
    QStringList files;
    for (int i = 1; i <= kRecentFiles; ++i) {
        // Empty slots are skipped, so a gap at File2 moves File3 up to second place.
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
    QStringList files = RecentFiles();
    // Example: [a, b, c, d] plus c gives [c, a, b, d]; plus e gives [e, a, b, c, d], which is cut
    // back to [e, a, b, c].
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kRecentFiles) {
        files.removeLast();
    }
    QSettings settings = Store();
    for (int i = 1; i <= kRecentFiles; ++i) {
        const QString key = Key(kRecentSection, QStringLiteral("File%1").arg(i));
        if (i <= files.size()) {
            settings.setValue(key, files[i - 1]);
        } else {
            // Slots past the list's length are removed, so a shorter list leaves no stale entries.
            settings.remove(key);
        }
    }
    settings.sync();
}
