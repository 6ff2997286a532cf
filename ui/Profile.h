#pragma once
// CProfile: the per-user profile, an INI file under the user's configuration folder
// (organisation "Vel-Mora", application "kestrel"), by section and key.
//
// Owns: nothing lasting; each call opens the shared QSettings store, which Qt caches per process.
// Threads: user-interface thread only (QSettings objects are not shared between threads here).
// Failures: an unreadable file reads as empty and yields the defaults; a failed write is lost
// silently, as the profile is a convenience and never a reason to stop.
//
// Section names are encoded so that any port name survives the trip, including device paths:
// QSettings takes "/" (and "\") inside a key as a group separator.

#include <QString>
#include <QStringList>

#include <string>

class CProfile {
public:
    static constexpr int kRecentFiles = 4;

    int GetInt(const QString& section, const QString& key, int defaultValue) const;
    void WriteInt(const QString& section, const QString& key, int value);
    QString GetString(const QString& section, const QString& key,
                      const QString& defaultValue = {}) const;
    void WriteString(const QString& section, const QString& key, const QString& value);

    // The values of a section, ordered by their keys in natural order (Port2 before Port10).
    QStringList ValuesInKeyOrder(const QString& section) const;

    // "Recent File List", File1 (most recent) to File4.
    QStringList RecentFiles() const;
    void AddRecentFile(const QString& path);

    // Percent-encodes "%", "/" and "\" so that the section stays one INI group.
    static QString EncodeSection(const QString& section);
    static QString DecodeSection(const QString& encoded);
};
