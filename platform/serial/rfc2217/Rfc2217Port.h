#pragma once
// The serial backend for remote ports: a client of the Telnet Com Port Control Option over one TCP
// connection, with the overlapped semantics of the comm services.
//
// Owns the connection, the protocol state (CRfc2217Protocol), the settings as the server last
// answered them, the payload received and not yet read (bounded: beyond it the server is asked to
// suspend and the socket is left unread), the queue of bytes to send (bounded: writes stay
// pending while it is full, so a server that stops reading holds the writer and loses nothing),
// the line events not yet handed out, in order, and one service thread that moves bytes and
// completes pending reads, writes and event waits. Callers own the OVERLAPPED records and buffers
// of their operations until those complete. No listening socket is ever opened.
//
// Threads: every member may be called from any thread, concurrently. The state is guarded by
// m_csState, never held while a record is completed nor while SetState waits for the server's
// answers (m_csSettings keeps two SetState calls apart).
//
// Failures: members return FALSE with the last error set. When the connection drops, pending
// operations end with ERROR_DEVICE_NOT_CONNECTED and every later call that needs the server
// fails with it too (payload received before can still be read), except SetState, which reports
// settings it could not have answered as refused (ERROR_INVALID_PARAMETER). GetState never
// needs the server. After OnClose every call fails with ERROR_INVALID_HANDLE.

#include "platform/serial/CommPort.h"
#include "platform/base/Posix.h"
#include "platform/serial/rfc2217/Rfc2217Protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::platform {

class CRfc2217Port final : public CCommPort {
public:
    using Clock = std::chrono::steady_clock;

    // Connection and negotiation, name lookup included, end within this time.
    static constexpr auto kConnectTimeLimit = std::chrono::seconds(3);
    // How long SetState waits for the server to answer the four line settings.
    static constexpr auto kAnswerTimeLimit = std::chrono::seconds(3);

    // Connects to "rfc2217://host:port" and negotiates the options. Null with the last error set
    // on failure: ERROR_INVALID_NAME, ERROR_BAD_NET_NAME, ERROR_CONNECTION_REFUSED,
    // ERROR_NETWORK_UNREACHABLE, ERROR_HOST_UNREACHABLE, ERROR_TIMEOUT, or ERROR_NOT_SUPPORTED
    // when the server does not take the com port option.
    static std::shared_ptr<CCommPort> Open(const std::string& name);

    CRfc2217Port() = default;
    ~CRfc2217Port() override;

    void OnClose() override;
    BOOL GetState(DCB& dcb) override;
    BOOL SetState(const DCB& dcb) override;
    BOOL GetTimeouts(COMMTIMEOUTS& timeouts) override;
    BOOL SetTimeouts(const COMMTIMEOUTS& timeouts) override;
    BOOL Setup(DWORD inQueue, DWORD outQueue) override;
    BOOL Escape(DWORD function) override;
    BOOL Purge(DWORD flags) override;
    BOOL SetMask(DWORD mask) override;
    BOOL GetMask(DWORD& mask) override;
    BOOL WaitEvent(DWORD* eventWord, OVERLAPPED* ov) override;
    BOOL GetModemStatus(DWORD& status) override;
    BOOL ClearError(DWORD* errors, COMSTAT* stat) override;
    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
    BOOL Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) override;
    BOOL Cancel(OVERLAPPED* ov) override;

private:
    struct SRead {
        BYTE* pBuffer;
        DWORD nSize;
        OVERLAPPED* pOv;
        Clock::time_point started;
        std::optional<Clock::time_point> deadline;
    };
    struct SWrite {
        const BYTE* pData;
        DWORD nSize;
        DWORD nDone; // bytes moved into the send queue
        OVERLAPPED* pOv;
    };
    struct SWait {
        DWORD* pWord;
        OVERLAPPED* pOv;
    };
    struct SCompletion {
        OVERLAPPED* pOv;
        DWORD dwError;
        DWORD nBytes;
    };
    // Records ended by one call, completed after the state lock is released; the caller's last
    // error is kept.
    class CCompletions {
    public:
        CCompletions() = default;
        ~CCompletions();
        CCompletions(const CCompletions&) = delete;
        CCompletions& operator=(const CCompletions&) = delete;
        void Add(OVERLAPPED* ov, DWORD error, DWORD bytes);
        bool Empty() const { return m_nInline == 0; }

    private:
        SCompletion m_inline[4] = {};
        std::size_t m_nInline = 0;
        std::vector<SCompletion> m_more;
    };
    enum class EReadMode { Immediate, FirstByte, Interval };
    enum EAnswer { kBaud, kDataSize, kParity, kStopSize, kAnswers };

    DWORD Initialise(const std::string& name);
    DWORD Negotiate(Clock::time_point deadline);
    void Shutdown();
    bool CheckUsable(bool needsServer);
    void Wake();

    // The protocol's notes, in the order the server sent them.
    void HandleNotes(CCompletions& done);
    void NoteModemState(BYTE state, CCompletions& done);
    void PushEvents(DWORD events, bool merge, CCompletions& done);
    // Asks for one of the four line settings (0: the one in force); the answer is awaited.
    void SendSetting(int which, std::uint32_t value);
    void SendLineMasks();
    void SendControls(const DCB& dcb);

    // Input
    void ReadInput(CCompletions& done);
    void Absorb(const BYTE* raw, std::size_t count, CCompletions& done);
    std::size_t RxCount() const { return m_rxData.size() - m_nRxHead; }
    std::size_t RxCapacity() const;
    void TakeRx(BYTE* out, std::size_t n);
    void CompleteReads(Clock::time_point now, CCompletions& done);
    std::optional<Clock::time_point> NextReadDeadline() const;
    EReadMode ReadMode() const;
    std::optional<Clock::time_point> ReadDeadline(DWORD size, Clock::time_point now) const;
    // Output
    std::size_t Unsent() const { return m_proto.Output().size() - m_nOutSent; }
    bool FlushOutput(CCompletions& done); // false once the connection is gone
    void PumpWrites(CCompletions& done);
    bool DataHeld() const { return m_bServerSuspended || m_bXoffHeld; }

    void HangUp(CCompletions& done);
    void AbortReads(DWORD error, CCompletions& done);
    void AbortWrites(DWORD error, CCompletions& done);
    void AbortWait(DWORD error, CCompletions& done);
    void ServiceLoop();

    std::mutex m_csState;
    std::mutex m_csSettings;
    std::condition_variable m_cvAnswers;
    CUniqueFd m_hSocket;
    CUniqueFd m_hWake; // eventfd
    std::thread m_thread;

    CRfc2217Protocol m_proto;
    std::vector<SRfc2217Note> m_notes; // scratch, empty between calls
    std::size_t m_nOutSent = 0;        // bytes of m_proto.Output() already sent

    DCB m_dcb{}; // as the server answered; holds what the option has no command for
    std::uint32_t m_answers[kAnswers] = {}; // the last answer of each
    unsigned m_nAwaited[kAnswers] = {};     // requests sent and not yet answered
    COMMTIMEOUTS m_timeouts{};
    DWORD m_dwMask = 0;
    BYTE m_nLineMask = 0xFF;    // as last sent; 0xFF before the first
    BYTE m_nModemMask = 0x00;   // as last sent
    std::deque<DWORD> m_events; // event words not yet handed out, oldest first
    DWORD m_dwErrors = 0;       // CE_ bits since the last ClearError
    DWORD m_dwLines = 0;        // MS_ bits as last notified
    bool m_bHungUp = false;
    bool m_bClosed = false;
    bool m_bServerSuspended = false; // the server asked us to stop sending data
    bool m_bXoffHeld = false;        // SETXOFF
    bool m_bAskedSuspend = false;    // we asked the server to stop sending
    bool m_bRxHeld = false;          // the hold is full: the connection is left unread
    bool m_bRxReleased = false;      // a read freed the hold: the service thread must look again

    std::vector<BYTE> m_rxData; // payload from m_nRxHead on
    std::size_t m_nRxHead = 0;
    std::size_t m_nRxQueue = 0; // from Setup
    Clock::time_point m_lastRx{};

    std::deque<SRead> m_reads;
    std::deque<SWrite> m_writes;
    std::optional<SWait> m_wait;
};

std::shared_ptr<CCommPort> OpenRfc2217Port(const std::string& name);

} // namespace kestrel::platform
