// Recording a port's trace to a file as it arrives.

#include "engine/DocTraceSource.h"
#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/base/FileCalls.h"

#include <ctime>
#include <system_error>

namespace {

// The system's text for an errno value, without strerror's shared buffer.
std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

} // namespace

BOOL CKestrelDoc::StartRecording(const std::string& path, bool bWithTimes) {
    StopRecording();
    kestrel::trace::CTraceRecorder::CSettings settings;
    settings.path = path;
    settings.portName = m_portName;
    settings.localTime = kestrel::platform::LocalTimeOf(std::time(nullptr));
    settings.ascii = m_pView != nullptr && m_pView->m_bAsciiData;
    settings.withTimes = bWithTimes;
    settings.gapUs = m_nRowGapUs;
    auto source = std::make_unique<CDocTraceSource>(*this);
    const std::uint64_t recording = ++m_nRecording;
    CKestrelDoc* doc = this;
    int error = 0;
    m_pRecorder = kestrel::trace::CTraceRecorder::Start(
        *source, settings,
        [doc, recording, path](int failure) {
            // From the recorder's thread (or from StopRecording): the window hears of it later.
            g_pHost->PostToUiThread([doc, recording, failure, path] {
                if (CKestrelDoc::IsLive(doc)) {
                    doc->OnRecordingFailed(recording, failure, path);
                }
            });
        },
        &error);
    if (!m_pRecorder) {
        g_pHost->ShowMessageBox("Unable to record to " + path + ": " + ErrorText(error) + ".");
        return FALSE;
    }
    m_pRecordSource = std::move(source);
    return TRUE;
}

void CKestrelDoc::StopRecording() {
    if (m_pRecorder) {
        // A failure at the end is reported through the recorder's own call.
        m_pRecorder->Stop();
        m_pRecorder.reset();
        m_pRecordSource.reset();
    }
}

const std::string& CKestrelDoc::RecordingPath() const {
    static const std::string none;
    return m_pRecorder ? m_pRecorder->Path() : none;
}

void CKestrelDoc::OnRecordingFailed(std::uint64_t recording, int error, const std::string& path) {
    if (m_pRecorder && recording == m_nRecording) {
        m_pRecorder->Stop();
        m_pRecorder.reset();
        m_pRecordSource.reset();
    }
    g_pHost->ShowMessageBox("Recording to " + path + " stopped: " + ErrorText(error) + ".");
}
