#pragma once
// The engine's way to the window side: the few services of the application that the port
// document needs. The user interface installs one implementation at start-up; tests install an
// in-memory one. The engine never includes Qt.

#include <functional>
#include <string>

class CKestrelViewSite;

class CKestrelHost {
public:
    virtual ~CKestrelHost() = default;

    // User-interface thread only. A modal box with the application's caption, one OK button and
    // the warning icon; returns when the user has closed it.
    virtual void ShowMessageBox(const std::string& text) = 0;
    // User-interface thread only. The same box about one port: `text` as its first line, then
    // `details`, which name the port and say why; shown over the port's own window (`site`, or
    // null when there is none). By default one ShowMessageBox with the two parts a blank line apart.
    virtual void PortMessageBox(CKestrelViewSite* site, const std::string& text,
                                const std::string& details) {
        (void)site;
        ShowMessageBox(details.empty() ? text : text + "\n\n" + details);
    }
    // Any thread. Text for a developer (the debugging output); nothing depends on it.
    virtual void DebugOutput(const std::string& text) = 0;
    // Any thread, never waits: runs fn later on the user-interface thread, in posting order.
    virtual void PostToUiThread(std::function<void()> fn) = 0;
    // True on the user-interface thread.
    virtual bool IsUiThread() const = 0;
    // User-interface thread only. The per-user profile, by section and key, 32-bit integers.
    virtual int GetProfileInt(const std::string& section, const std::string& key,
                              int defaultValue) = 0;
    virtual void WriteProfileInt(const std::string& section, const std::string& key, int value) = 0;
};

// The installed host (process-wide; set once before the first document exists).
extern CKestrelHost* g_pHost;
