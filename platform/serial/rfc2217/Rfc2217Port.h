#pragma once
// The serial backend for remote ports: a client of the Telnet Com Port Control Option over one TCP
// connection, with the overlapped semantics of the comm services; the operations under way, the
// input queue, the event words and the service thread are CServicePort's.
//
// Owns the connection, the protocol state (CRfc2217Protocol), the settings as the server last
// answered them, and the bounds of the two queues: the payload received and not yet read is held
// up to a limit, beyond which the server is asked to suspend and the socket is left unread; the
// bytes to send are queued up to a chunk, and writes stay pending while it is full, so a server
// that stops reading holds the writer and loses nothing. Line events are handed out in order, one
// word a notification. Callers own the OVERLAPPED records and buffers of their operations until
// those complete. No listening socket is ever opened.
//
// Threads: every member may be called from any thread, concurrently. The state is guarded by
// m_csState, never held while a record is completed nor while SetState waits for the server's
// answers (m_csSettings keeps two SetState calls apart).
//
// Failures: members return FALSE with the last error set. When the connection drops, pending
// operations end with ERROR_DEVICE_NOT_CONNECTED and every later call that needs the server
// fails with it too (payload received and events gathered before can still be read), except
// SetState, which reports settings it could not have answered as refused
// (ERROR_INVALID_PARAMETER). GetState never needs the server. After OnClose every call fails with
// ERROR_INVALID_HANDLE.

#include "platform/serial/core/ServicePort.h"
#include "platform/serial/rfc2217/Rfc2217Protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::platform {

class CRfc2217Port final : public CServicePort {
public:
    // Connection and negotiation, name lookup included, end within this time.
    static constexpr auto kConnectTimeLimit = std::chrono::seconds(3);

    CRfc2217Port() : CServicePort(true) {}
    ~CRfc2217Port() override;

    // The settings as the server last answered them, with what the option has no command for as
    // last set; never needs the server.
    BOOL GetState(DCB& dcb) override;
    // Refuses what no UART carries (CheckLineSettings) before anything is sent. Otherwise sends
    // the four line settings and waits for the answers, kAnswerTimeLimit at most; refused with
    // ERROR_INVALID_PARAMETER, the old ones asked for again, unless all come back as sent.
    static constexpr auto kAnswerTimeLimit = std::chrono::seconds(3);
    BOOL SetState(const DCB& dcb) override;
    // inQueue raises the payload held for the reader before the server is asked to suspend.
    BOOL Setup(DWORD inQueue, DWORD outQueue) override;
    // Lines and breaks are commands to the server; SETXOFF holds our data here.
    BOOL Escape(DWORD function) override;
    // The levels as the server last notified them.
    BOOL GetModemStatus(DWORD& status) override;

private:
    enum EAnswer { kBaud, kDataSize, kParity, kStopSize, kAnswers };

    DWORD Initialise(const std::string& name) override; // see OpenRfc2217Port
    DWORD Negotiate(Clock::time_point deadline);
    // Sends what the engine said last, for a short while at most, and closes the connection.
    void Shutdown() override;

    // The protocol's notes, in the order the server sent them.
    void HandleNotes(CCompletions& done);
    void NoteModemState(BYTE state, CCompletions& done);
    // Asks for one of the four line settings (0: the one in force); the answer is awaited.
    void SendSetting(int which, std::uint32_t value);
    void SendLineMasks();
    void SendControls(const DCB& dcb);

    // Input
    void ReadInput(CCompletions& done);
    void Absorb(const BYTE* raw, std::size_t count, CCompletions& done);
    std::size_t RxCapacity() const;
    // Output
    std::size_t Unsent() const { return m_proto.Output().size() - m_nOutSent; }
    bool FlushOutput(CCompletions& done); // false once the connection is gone
    void PumpWrites(CCompletions& done);
    bool DataHeld() const { return m_bServerSuspended || m_bXoffHeld; }

    // CServicePort
    int LinkFd() const override { return m_hSocket.Get(); }
    short PollEvents() const override;
    void PullInput(CCompletions& done) override { ReadInput(done); }
    bool InputFull() const override { return m_bRxHeld; }
    void PushOutput(short revents, CCompletions& done) override;
    void LinkLost(CCompletions& done) override;
    void BeforeRead(DWORD size, CCompletions& done) override;
    // Reading the connection starts again once half the hold is free, not at every read.
    void InputTaken() override;
    DWORD StartWrite(const BYTE* data, DWORD size, DWORD& taken, CCompletions& done) override;
    bool WakeForQueued() const override { return true; }
    bool WakeAfterDirect() const override { return m_bRxReleased || Unsent() > 0; }
    void MaskChanged() override;
    DWORD PurgeLink(bool input, bool output) override;
    void AddQueueCounts(COMSTAT& stat) const override;

    std::mutex m_csSettings;
    std::condition_variable m_cvAnswers;
    CUniqueFd m_hSocket;

    CRfc2217Protocol m_proto;
    std::vector<SRfc2217Note> m_notes; // scratch, empty between calls
    std::size_t m_nOutSent = 0;        // bytes of m_proto.Output() already sent

    DCB m_dcb{}; // as the server answered; holds what the option has no command for
    std::uint32_t m_answers[kAnswers] = {}; // the last answer of each
    unsigned m_nAwaited[kAnswers] = {};     // requests sent and not yet answered
    BYTE m_nLineMask = 0xFF;                // as last sent; 0xFF before the first
    BYTE m_nModemMask = 0x00;               // as last sent
    DWORD m_dwLines = 0;                    // MS_ bits as last notified
    bool m_bServerSuspended = false;        // the server asked us to stop sending data
    bool m_bXoffHeld = false;               // SETXOFF
    bool m_bAskedSuspend = false;           // we asked the server to stop sending
    bool m_bRxHeld = false;                 // the hold is full: the connection is left unread
    bool m_bRxReleased = false;             // this call freed the hold: the thread must look again
    std::size_t m_nRxQueue = 0;             // from Setup
};

// Connects to "rfc2217://host:port" and negotiates the options. Null with the last error set on
// failure: ERROR_INVALID_NAME, ERROR_BAD_NET_NAME, ERROR_CONNECTION_REFUSED,
// ERROR_NETWORK_UNREACHABLE, ERROR_HOST_UNREACHABLE, ERROR_TIMEOUT, or ERROR_NOT_SUPPORTED when
// the server does not take the com port option.
std::shared_ptr<CCommPort> OpenRfc2217Port(const std::string& name);

} // namespace kestrel::platform
