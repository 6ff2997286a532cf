#pragma once
// COpenPorts: the open port documents by port name, the one place where the ports bar, the command
// line, a window's link list and a port that comes back under another name look an open port up.
// A name has at most one entry: registering a name again hands its entry to the newer document.
//
// Owns: the map from name to document only. The documents belong to their windows; each enters
// itself when it is opened (CKestrelDoc::OnNewDocument), moves its entry when its port is renamed
// and takes its entry out as it is destroyed, so no entry outlives its document.
// Threads: user-interface thread only, the thread that alone makes, renames and destroys
// documents. There is no lock: no worker thread reads it.
// Failures: none; a name that is not open is found as null.

#include <cstddef>
#include <map>
#include <string>

class CKestrelDoc;

class COpenPorts {
public:
    // Enters doc under name, replacing the entry of another document of that name.
    void Register(const std::string& name, CKestrelDoc* doc);
    // Takes the entry of name out when it is doc's; an entry a newer document took over stays.
    void Unregister(const std::string& name, const CKestrelDoc* doc);
    // The document open under name; null when there is none.
    CKestrelDoc* Find(const std::string& name) const;
    bool IsOpen(const std::string& name) const { return Find(name) != nullptr; }
    std::size_t Count() const { return m_docs.size(); }

private:
    std::map<std::string, CKestrelDoc*> m_docs;
};

// The process's open ports.
extern COpenPorts g_openPorts;
