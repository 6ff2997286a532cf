#pragma once
// The serial backend for remote ports: a client of the Telnet Com Port Control Option over one TCP
// connection, with the overlapped semantics of the comm services; the operations under way, the
// input queue, the event words and the service thread are CServicePort's.
//
// Owns the connection, the protocol state (CRfc2217Protocol), the settings as the server last
// answered them, the SET-CONTROL requests awaiting an answer, and the bounds of the two queues:
// the payload received and not yet read is held up to a limit, beyond which the server is asked
// to suspend and the socket is left unread (while the open or a SetState awaits answers, which
// come behind the payload, it is read on into the hold up to a larger bound, beyond which payload
// is dropped and reported as CE_RXOVER); the bytes to send are queued up to a chunk, and writes
// stay pending while it is full, so a server that stops reading holds the writer and loses nothing.
// Line events are handed out in order, one word a notification. Callers own the OVERLAPPED records
// and buffers of their operations until those complete. No listening socket is ever opened.
//
// Threads: every member may be called from any thread, concurrently. The state is guarded by
// m_csState, never held while a record is completed nor while SetState waits for the server's
// answers (m_csSettings keeps two SetState calls apart).
//
// Failures: members return FALSE with the last error set. When the connection drops, pending
// operations end with ERROR_DEVICE_NOT_CONNECTED and every later call that needs the server
// fails with it too (payload received and events gathered before can still be read). GetState
// never needs the server. After OnClose every call fails with ERROR_INVALID_HANDLE. A failed open
// or a refused SetState leaves a sentence for the user in Rfc2217Remark. An open or SetState made
// on a thread that takes part in a CRemoteAttempt keeps to its deadline as well as to its own, and
// fails with ERROR_OPERATION_ABORTED, at once, when the attempt is cancelled (the open leaves no
// remark; the SetState puts nothing back).

#include "platform/serial/core/ServicePort.h"
#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "platform/serial/rfc2217/Rfc2217Protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::platform {

class CRfc2217Port final : public CServicePort {
public:
    // Connection, negotiation and the server's answers about the port, name lookup included,
    // end within this time.
    static constexpr auto kConnectTimeLimit = std::chrono::seconds(3);
    // Once the options are agreed, the open looks this long at most for a server that closes
    // after them (a busy one says why first), and for the port's settings beyond the first.
    static constexpr auto kSettleTime = std::chrono::milliseconds(300);

    CRfc2217Port() : CServicePort(true) {}
    ~CRfc2217Port() override;

    // The settings as the server last answered them, with what the option has no command for as
    // last set; never needs the server.
    BOOL GetState(DCB& dcb) override;
    // Refuses what no UART carries (CheckLineSettings) before anything is sent. Otherwise asks
    // for the four line settings, then (once all came back as sent) for the flow control and the
    // lines, and waits for the answers, kAnswerTimeLimit at most in all. Refused with
    // ERROR_INVALID_PARAMETER unless every answer matches, the old line settings and flow control
    // then asked for again and their answers awaited within the same bound (or a short grace
    // beyond it), so that GetState shows what the server kept; DTR and RTS stay as answered. A
    // SET-CONTROL request is taken as applied when the server has never answered one of its kind
    // (some servers do not, on a pty), and refused when it answers another state, or nothing
    // while it answers others of its kind. ERROR_DEVICE_NOT_CONNECTED once the connection is
    // gone.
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
    // SET-CONTROL requests and answers come in kinds: flow control, DTR, RTS (breaks and
    // requests for a state are not followed).
    enum EControlKind { kFlowKind, kDtrKind, kRtsKind, kControlKinds, kUnfollowed = kControlKinds };
    // What this connection has shown of the server's answers to one kind of SET-CONTROL.
    enum class EHeard : BYTE { Unknown, Answers, Silent };
    struct SControlResult {
        bool answered = false;
        BYTE answer = 0;
    };
    struct SControlAsk {
        BYTE value;
        SControlResult* result; // the waiting SetState's, or null
    };

    DWORD Initialise(const std::string& name) override; // see OpenRfc2217Port
    DWORD Negotiate(Clock::time_point deadline);
    // Asks for the port's settings and waits for them, for a close and for what the server says.
    DWORD AwaitPortSettings(Clock::time_point deadline);
    // One round of the opening thread's loop: sends, waits until input comes or `until`, reads.
    DWORD PumpOpening(Clock::time_point until);
    // The first line of the payload received, printable, or empty.
    std::string FirstLineReceived() const;
    // Sends what the engine said last, for a short while at most, and closes the connection.
    void Shutdown() override;

    // The protocol's notes, in the order the server sent them.
    void HandleNotes(CCompletions& done);
    void NoteModemState(BYTE state, CCompletions& done);
    // Asks for one of the four line settings (0: the one in force); the answer is awaited.
    void SendSetting(int which, std::uint32_t value);
    void SendLineMasks();

    // Settings (Rfc2217Settings.cpp). SetState's steps, each with m_csState held through `lock`
    // and released while it waits; each adds a sentence to `refusal` for what the server did not
    // take, and returns ERROR_INVALID_PARAMETER for that.
    DWORD ApplyLineSettings(std::unique_lock<std::mutex>& lock, const std::uint32_t* asked,
                            Clock::time_point deadline, std::string& refusal);
    // The controls' answers come right behind the line settings' from a server that gives them:
    // they are awaited for a grace drawn from lineTrip, the time the line answers took.
    DWORD ApplyControls(std::unique_lock<std::mutex>& lock, const DCB& dcb,
                        Clock::time_point deadline, Clock::duration lineTrip, std::string& refusal);
    void PutBack(std::unique_lock<std::mutex>& lock, const std::uint32_t* before, bool flow,
                 Clock::time_point deadline);
    // Waits on m_cvAnswers until done(), the deadline (the attempt's, when sooner), a hang-up, the
    // close or the attempt's cancel.
    template <class Done>
    void AwaitAnswers(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done);
    // Sends a SET-CONTROL request; its answer is followed unless the server never answers its
    // kind. result (may be null) receives the answer.
    void AskControl(BYTE value, SControlResult* result);
    void NoteControlAnswer(BYTE answer);
    static int KindOf(BYTE value); // an EControlKind, or kUnfollowed
    // The SET-CONTROL values of the DCB's flow control.
    static void FlowOf(const DCB& dcb, BYTE& outbound, BYTE& inbound);

    // The limits in force (see SetRfc2217TimeLimits), and "3 s" for the user.
    static Clock::duration ConnectLimit();
    static Clock::duration AnswerLimit();
    static std::string SecondsText(Clock::duration limit);
    // Sets what Rfc2217Remark(name) returns; empty clears it.
    static void NoteRemark(const std::string& name, const std::string& remark);

    // Input. The connection is read while the hold has room, and while the open or a SetState
    // awaits answers.
    bool ReadsInput() const { return !m_bRxHeld || m_bOpening || m_nAnswerWaits > 0; }
    void ReadInput(CCompletions& done);
    void Absorb(const BYTE* raw, std::size_t count, CCompletions& done);
    std::size_t RxCapacity() const;
    // Output
    std::size_t Unsent() const { return m_proto.Output().size() - m_nOutSent; }
    bool FlushOutput(CCompletions& done); // false once the connection is gone
    void TakeLastInput(CCompletions& done); // what is left in a connection that is going
    void PumpWrites(CCompletions& done);
    bool DataHeld() const { return m_bServerSuspended || m_bXoffHeld; }

    // CServicePort
    int LinkFd() const override { return m_hSocket.Get(); }
    short PollEvents() const override;
    void PullInput(CCompletions& done) override { ReadInput(done); }
    bool InputFull() const override { return !ReadsInput(); }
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

    std::string m_name;
    // The calling thread's attempt while Initialise or a SetState runs, else null; read only by
    // that thread (Initialise runs alone, and m_csSettings keeps SetState calls apart).
    CRemoteAttempt* m_pAttempt = nullptr;
    bool Aborted() const { return m_pAttempt != nullptr && m_pAttempt->Cancelled(); }
    bool m_bOpening = false;     // Initialise runs
    unsigned m_nAnswerWaits = 0; // SetState calls awaiting answers

    DCB m_dcb{}; // as the server answered; holds what the option has no command for
    std::uint32_t m_answers[kAnswers] = {}; // the last answer of each
    bool m_bKnown[kAnswers] = {};           // answered at least once
    unsigned m_nAwaited[kAnswers] = {};     // requests sent and not yet answered
    std::uint32_t m_wanted[kAnswers] = {};  // what the SetState under way asked for; 0: nothing
    bool m_bGotWanted[kAnswers] = {};       // an answer equal to m_wanted came since
    std::deque<SControlAsk> m_asks[kControlKinds]; // requests not yet answered, oldest first
    EHeard m_heard[kControlKinds] = {};
    BYTE m_nLineMask = 0xFF;         // as last sent; 0xFF before the first
    BYTE m_nModemMask = 0x00;        // as last sent
    DWORD m_dwLines = 0;             // MS_ bits as last notified
    bool m_bServerSuspended = false; // the server asked us to stop sending data
    bool m_bXoffHeld = false;        // SETXOFF
    bool m_bAskedSuspend = false;    // we asked the server to stop sending
    bool m_bRxHeld = false;          // the hold is full: the connection is left unread
    bool m_bRxReleased = false;      // this call freed the hold: the thread must look again
    std::size_t m_nRxQueue = 0;      // from Setup
};

// Connects to "rfc2217://host:port", negotiates the options and waits for the port's settings
// (GetState reports the server's from the start). Null with the last error set on failure:
// ERROR_INVALID_NAME, ERROR_BAD_NET_NAME, ERROR_CONNECTION_REFUSED, ERROR_NETWORK_UNREACHABLE,
// ERROR_HOST_UNREACHABLE, ERROR_TIMEOUT (no answer, or no settings, within the limit),
// ERROR_NOT_SUPPORTED when the server does not take the com port option, or
// ERROR_DEVICE_NOT_CONNECTED when it closed the connection after agreeing to it (a server busy
// with another client does, after a line of text).
std::shared_ptr<CCommPort> OpenRfc2217Port(const std::string& name);

// Why the last open or SetState of the remote port `name` failed, beyond its error code, as one
// or more sentences for the user: the server's first line of text when it closed the connection
// ("The server said: Port already in use"), or each setting it kept or left unanswered ("The
// server kept 8 data bits when 7 were asked."). Empty when that call succeeded or there is
// nothing to add. Any thread.
std::string Rfc2217Remark(const std::string& name);

// Tests: the connect and answer limits in force instead of kConnectTimeLimit and
// kAnswerTimeLimit; zero puts the constant back. Any thread; ports opened or set afterwards use
// them.
void SetRfc2217TimeLimits(std::chrono::milliseconds connect, std::chrono::milliseconds answers);
// The connect limit in force: kConnectTimeLimit unless a test set another. Any thread.
std::chrono::milliseconds Rfc2217ConnectLimit();

} // namespace kestrel::platform
