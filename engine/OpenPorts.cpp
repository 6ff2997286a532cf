/*
 * Maps port names to their open documents; a later registration replaces an earlier one, and
 * removal takes an entry out only for its own document.
 */
#include "engine/OpenPorts.h"

COpenPorts g_openPorts;

void COpenPorts::Register(const std::string& name, CKestrelDoc* doc) {
    m_docs[name] = doc;
}

void COpenPorts::Unregister(const std::string& name, const CKestrelDoc* doc) {
    const auto it = m_docs.find(name);
    // Checking the document keeps a closing document from erasing the entry a newer document
    // registered under the same name.
    if (it != m_docs.end() && it->second == doc) {
        m_docs.erase(it);
    }
}

CKestrelDoc* COpenPorts::Find(const std::string& name) const {
    const auto it = m_docs.find(name);
    return it != m_docs.end() ? it->second : nullptr;
}
