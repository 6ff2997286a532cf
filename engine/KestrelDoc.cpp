#include "engine/KestrelDoc.h"

#include "engine/Host.h"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

std::map<CKestrelDoc*, CKestrelDoc*> g_portLinks;
// Constant-initialised, so it is usable before any constructor of this module has run and by
// workers that outlive the maps' users; it is never deleted.
constinit CRITICAL_SECTION g_linkLock;

namespace {

struct CLiveDocuments {
    std::mutex m_cs;
    std::set<const CKestrelDoc*> m_docs;
};

CLiveDocuments& LiveDocuments() {
    // Never destroyed: work posted by a worker may still ask after static destruction began.
    static CLiveDocuments* live = new CLiveDocuments;
    return *live;
}

std::string ProfileSection(const std::string& portName) {
    return "recent." + portName;
}

// Sets the DCB's flow fields of `port` for one flow-control choice; an unknown code is none.
void SetFlowControl(PortInfo& port, BYTE flow) {
    if (flow > FLOW_XONXOFF) {
        flow = FLOW_NONE;
    }
    port.flowControl = flow;
    port.outxCtsFlow = flow == FLOW_RTSCTS ? TRUE : FALSE;
    port.rtsControl = flow == FLOW_RTSCTS ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    port.outxDsrFlow = flow == FLOW_DSRDTR ? TRUE : FALSE;
    port.dtrControl = flow == FLOW_DSRDTR ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    port.outX = flow == FLOW_XONXOFF ? TRUE : FALSE;
    port.inX = flow == FLOW_XONXOFF ? TRUE : FALSE;
}

} // namespace

CKestrelDoc::CKestrelDoc(std::string portName) : m_portName(std::move(portName)) {
    static std::once_flag linkLockReady;
    std::call_once(linkLockReady, [] { InitializeCriticalSection(&g_linkLock); });
    InitializeCriticalSection(&m_csTrace);
    InitializeCriticalSection(&m_csWriteList);
    m_hThreadExitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hThreadExitEvent == nullptr) {
        FatalError("CreateEvent (Thread exit event)");
    }
    m_hWriterReadyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hWriterReadyEvent == nullptr) {
        FatalError("CreateEvent (Writer ready event)");
    }
    m_hForwardRoomEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hForwardRoomEvent == nullptr) {
        FatalError("CreateEvent (Forwarding room event)");
    }
    CLiveDocuments& live = LiveDocuments();
    std::lock_guard lock(live.m_cs);
    live.m_docs.insert(this);
}

CKestrelDoc::~CKestrelDoc() {
    {
        CLiveDocuments& live = LiveDocuments();
        std::lock_guard lock(live.m_cs);
        live.m_docs.erase(this);
    }
    // The window side closes the document first; a document dropped while connected must not
    // leave workers running on freed memory.
    ClosePort();
    StopRecording();

    // A newer document may have taken over the name (the New command replaces the entry).
    g_openPorts.Unregister(m_portName, this);

    {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks.erase(this);
        std::vector<CKestrelDoc*> sources;
        for (auto it = g_portLinks.begin(); it != g_portLinks.end();) {
            if (it->second == this) {
                sources.push_back(it->first);
                it = g_portLinks.erase(it);
            } else {
                ++it;
            }
        }
        // Erased before the boxes are reset: resetting one may re-enter the settings handler,
        // which edits the map under this same (recursive) lock.
        for (CKestrelDoc* source : sources) {
            if (source->m_pView != nullptr) {
                source->m_pView->SelectNoLink();
            }
        }
    }

    DeleteCriticalSection(&m_csTrace);
    DeleteCriticalSection(&m_csWriteList);
    CloseHandle(m_hThreadExitEvent);
    CloseHandle(m_hWriterReadyEvent);
    CloseHandle(m_hForwardRoomEvent);
}

void CKestrelDoc::SetLinkTarget(CKestrelDoc* target) {
    CCriticalSectionLock lock(g_linkLock);
    if (target != nullptr) {
        g_portLinks[this] = target;
    } else {
        g_portLinks.erase(this);
    }
}

bool CKestrelDoc::IsLive(const CKestrelDoc* doc) {
    CLiveDocuments& live = LiveDocuments();
    std::lock_guard lock(live.m_cs);
    return live.m_docs.count(doc) != 0;
}

BOOL CKestrelDoc::OnNewDocument() {
    g_openPorts.Register(m_portName, this);
    return LoadSettings();
}

void CKestrelDoc::RenamePort(const std::string& name) {
    g_openPorts.Unregister(m_portName, this);
    g_openPorts.Register(name, this);
    m_portName = name;
}

PortSettings CKestrelDoc::Settings() const {
    return {m_port.baudRate, m_port.byteSize, m_port.parity, m_port.stopBits, m_port.flowControl};
}

void CKestrelDoc::SetSettings(const PortSettings& settings) {
    m_port.baudRate = settings.baudRate;
    m_port.byteSize = settings.byteSize;
    m_port.parity = settings.parity;
    m_port.stopBits = settings.stopBits;
    SetFlowControl(m_port, settings.flowControl);
}

void CKestrelDoc::OnCloseDocument() {
    ClosePort();
}

BOOL CKestrelDoc::LoadSettings() {
    // Every field back to the defaults that PortInfo declares, except those only a connection
    // sets: the thread handles and the time-outs found at open.
    const PortInfo previous = m_port;
    m_port = PortInfo{};
    m_port.hReaderThread = previous.hReaderThread;
    m_port.hWriterThread = previous.hWriterThread;
    m_port.savedTimeouts = previous.savedTimeouts;

    const std::string section = ProfileSection(m_portName);
    // Stored values are used unchecked; the 8-bit fields take the low 8 bits. A flow-control code
    // outside the four choices is taken as none.
    m_port.baudRate = static_cast<DWORD>(g_pHost->GetProfileInt(section, "baud", 9600));
    m_port.byteSize = static_cast<BYTE>(g_pHost->GetProfileInt(section, "databits", 8) & 0xFF);
    m_port.parity = static_cast<BYTE>(g_pHost->GetProfileInt(section, "parity", 0) & 0xFF);
    m_port.stopBits = static_cast<BYTE>(g_pHost->GetProfileInt(section, "stopbits", 0) & 0xFF);
    SetFlowControl(m_port, static_cast<BYTE>(g_pHost->GetProfileInt(section, "flow", 0) & 0xFF));
    return TRUE;
}

void CKestrelDoc::SaveSettings() {
    const std::string section = ProfileSection(m_portName);
    g_pHost->WriteProfileInt(section, "baud", static_cast<int>(m_port.baudRate));
    g_pHost->WriteProfileInt(section, "databits", m_port.byteSize);
    g_pHost->WriteProfileInt(section, "parity", m_port.parity);
    g_pHost->WriteProfileInt(section, "stopbits", m_port.stopBits);
    g_pHost->WriteProfileInt(section, "flow", m_port.flowControl);
}
