#pragma once
// CProfile: the per-user profile, an INI file under the user's configuration folder
// (organisation "Vel-Mora", application "kestrel", the file QSettings would use for them), by
// section and key.
//
// Owns: nothing lasting; each call reads the file and each write replaces it whole (through a
// temporary file renamed over it, so that a reader never sees half of it).
// Threads: user-interface thread only.
// Failures: an unreadable file reads as empty and yields the defaults; a failed write is lost
// silently, as the profile is a convenience and never a reason to stop.
//
// Section and key names are percent-encoded once in the file ("[recent.%2Fdev%2FttyUSB0]") so
// that any port name survives the trip: "%", "/", "\", "[", "]", "=" and control characters are
// written as %XX and read back. Values are written as they are, or in double quotes with
// backslash escapes when they hold anything an INI reader could take for syntax.

#include <QString>
#include <QStringList>

#include <string>

class CProfile {
public:
    static constexpr int kRecentFiles = 4;
    // The main window's section, read back at the next start: its geometry and state (as the
    // window saves them, in base64), the ports bar's page (its first port by name, and by position
    // for a name no longer listed) and whether the port windows show as tabs.
    static constexpr const char* kFrameSection = "Main Window";
    static constexpr const char* kFrameGeometryKey = "Geometry";
    static constexpr const char* kFrameStateKey = "State";
    static constexpr const char* kPortsPageKey = "PortsBarFirst";
    static constexpr const char* kPortsPageNameKey = "PortsBarFirstName";
    static constexpr const char* kTabbedKey = "Tabbed";

    int GetInt(const QString& section, const QString& key, int defaultValue) const;
    void WriteInt(const QString& section, const QString& key, int value);
    QString GetString(const QString& section, const QString& key,
                      const QString& defaultValue = {}) const;
    void WriteString(const QString& section, const QString& key, const QString& value);
    // Removes the key; nothing happens when it is not there.
    void RemoveKey(const QString& section, const QString& key);

    // The values of a section, ordered by their keys in natural order (Port2 before Port10).
    QStringList ValuesInKeyOrder(const QString& section) const;

    // Whether a port window's settings bar is folded: the port's own choice (key "compact" in its
    // "recent." section), else the default View > Compact Bars set (key "CompactBars" in
    // "Settings"), else unfolded.
    bool IsCompactBar(const QString& port) const;
    void WriteCompactBar(const QString& port, bool compact);
    bool IsCompactBarsDefault() const;
    void WriteCompactBarsDefault(bool compact);

    // "Recent File List", File1 (most recent) to File4.
    QStringList RecentFiles() const;
    void AddRecentFile(const QString& path);

    // The section name as the file shows it, and back.
    static QString EncodeSection(const QString& section);
    static QString DecodeSection(const QString& encoded);

    // The profile file's path.
    static QString FilePath();
};
