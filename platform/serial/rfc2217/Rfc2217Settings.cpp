// The remote port's settings: SetState's requests and the judgement of the server's answers, the
// SET-CONTROL requests followed to their answers, and the words for what the server refused.

#include "platform/serial/core/LineSettings.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

namespace kestrel::platform {
namespace {

// How long answers that come right behind others are awaited at least: the SET-CONTROL answers
// behind the line settings', and the answers to what a refusal puts back.
constexpr auto kAnswerGrace = std::chrono::milliseconds(100);
// Requests of one kind followed at a time without a SetState waiting for them (line changes from
// Escape): a server that leaves them unanswered does not make the list grow.
constexpr std::size_t kMaxFollowed = 16;

std::atomic<long long> g_nConnectLimitMs{0}; // 0: kConnectTimeLimit
std::atomic<long long> g_nAnswerLimitMs{0};  // 0: kAnswerTimeLimit

std::mutex g_csRemarks;
std::map<std::string, std::string> g_remarks; // only names whose last call failed with words

BYTE ParityCodeOf(BYTE parity) {
    return static_cast<BYTE>(parity + 1); // none, odd, even, mark, space
}
BYTE StopCodeOf(BYTE stopBits) {
    return stopBits == ONESTOPBIT ? 1 : stopBits == TWOSTOPBITS ? 2 : 3;
}

bool IsStateRequest(BYTE value) {
    using namespace comport;
    return value == kRequestFlow || value == kRequestBreak || value == kRequestDtr ||
           value == kRequestRts || value == kRequestInboundFlow;
}
bool IsInbound(BYTE value) {
    using namespace comport;
    return (value >= kRequestInboundFlow && value <= kInHardware) || value == kInDtrFlow;
}

std::string ParityText(std::uint32_t code) {
    static constexpr const char* names[] = {"no parity", "odd parity", "even parity", "mark parity",
                                            "space parity"};
    return code >= 1 && code <= 5 ? names[code - 1] : "parity code " + std::to_string(code);
}
std::string StopText(std::uint32_t code) {
    switch (code) {
    case 1:
        return "1 stop bit";
    case 2:
        return "2 stop bits";
    case 3:
        return "1.5 stop bits";
    default:
        return "stop-size code " + std::to_string(code);
    }
}

// "The server kept 8 data bits when 7 were asked."
std::string KeptText(int which, std::uint32_t answer, std::uint32_t asked) {
    switch (which) {
    case 0:
        if (answer == 0) {
            return "The server answered a rate it did not name when " + std::to_string(asked) +
                   " baud were asked.";
        }
        return "The server kept " + std::to_string(answer) + " baud when " + std::to_string(asked) +
               " were asked.";
    case 1:
        return "The server kept " + std::to_string(answer) + " data bits when " +
               std::to_string(asked) + " were asked.";
    case 2:
        return "The server kept " + ParityText(answer) + " when " + ParityText(asked) +
               " was asked.";
    default:
        return "The server kept " + StopText(answer) + " when " + StopText(asked) +
               (asked == 1 ? " was asked." : " were asked.");
    }
}

std::string ControlText(BYTE value) {
    using namespace comport;
    switch (value) {
    case kOutNoFlow:
        return "no flow control";
    case kOutXonXoff:
        return "XON/XOFF flow control";
    case kOutHardware:
        return "RTS/CTS flow control";
    case kOutDcdFlow:
        return "DCD flow control";
    case kOutDsrFlow:
        return "DSR flow control";
    case kInNoFlow:
        return "no inbound flow control";
    case kInXonXoff:
        return "inbound XON/XOFF flow control";
    case kInHardware:
        return "inbound RTS/CTS flow control";
    case kInDtrFlow:
        return "inbound DTR flow control";
    case kDtrOn:
        return "DTR on";
    case kDtrOff:
        return "DTR off";
    case kRtsOn:
        return "RTS on";
    case kRtsOff:
        return "RTS off";
    default:
        return "control code " + std::to_string(value);
    }
}

void Append(std::string& text, const std::string& sentence) {
    text += text.empty() ? "" : " ";
    text += sentence;
}

} // namespace

// ---- limits and remarks -------------------------------------------------------------------------

void SetRfc2217TimeLimits(std::chrono::milliseconds connect, std::chrono::milliseconds answers) {
    g_nConnectLimitMs.store(connect.count(), std::memory_order_relaxed);
    g_nAnswerLimitMs.store(answers.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds Rfc2217ConnectLimit() {
    const long long ms = g_nConnectLimitMs.load(std::memory_order_relaxed);
    return ms > 0 ? std::chrono::milliseconds(ms)
                  : std::chrono::milliseconds(CRfc2217Port::kConnectTimeLimit);
}

CRfc2217Port::Clock::duration CRfc2217Port::ConnectLimit() {
    return Rfc2217ConnectLimit();
}

CRfc2217Port::Clock::duration CRfc2217Port::AnswerLimit() {
    const long long ms = g_nAnswerLimitMs.load(std::memory_order_relaxed);
    return ms > 0 ? Clock::duration(std::chrono::milliseconds(ms)) : kAnswerTimeLimit;
}

std::string CRfc2217Port::SecondsText(Clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
    return text;
}

void CRfc2217Port::NoteRemark(const std::string& name, const std::string& remark) {
    std::lock_guard lock(g_csRemarks);
    if (remark.empty()) {
        g_remarks.erase(name);
    } else {
        g_remarks[name] = remark;
    }
}

std::string Rfc2217Remark(const std::string& name) {
    std::lock_guard lock(g_csRemarks);
    const auto it = g_remarks.find(name);
    return it != g_remarks.end() ? it->second : std::string();
}

// ---- SET-CONTROL requests followed to their answers --------------------------------------------

int CRfc2217Port::KindOf(BYTE value) {
    using namespace comport;
    if (value <= kOutHardware || (value >= kRequestInboundFlow && value <= kOutDsrFlow)) {
        return kFlowKind;
    }
    if (value >= kRequestDtr && value <= kDtrOff) {
        return kDtrKind;
    }
    if (value >= kRequestRts && value <= kRtsOff) {
        return kRtsKind;
    }
    return kUnfollowed; // breaks
}

void CRfc2217Port::AskControl(BYTE value, SControlResult* result) {
    m_proto.SendCommand(comport::kSetControl, value);
    const int kind = KindOf(value);
    if (kind == kUnfollowed || m_heard[kind] == EHeard::Silent) {
        return;
    }
    if (result == nullptr && m_asks[kind].size() >= kMaxFollowed) {
        return;
    }
    m_asks[kind].push_back({value, result});
}

// Answers of a kind answer its requests oldest first. Flow control has two directions, and an
// answer goes to the oldest request of its own direction; an outbound value (1 none, 2 XON/XOFF,
// 3 RTS/CTS) stands for both directions, so it also answers the matching inbound request.
void CRfc2217Port::NoteControlAnswer(BYTE answer) {
    if (IsStateRequest(answer)) {
        return; // some servers echo a request: it tells no state
    }
    const int kind = KindOf(answer);
    if (kind == kUnfollowed) {
        return;
    }
    m_heard[kind] = EHeard::Answers;
    std::deque<SControlAsk>& asks = m_asks[kind];
    const auto Settle = [&](const std::deque<SControlAsk>::iterator& it, BYTE value) {
        if (it->result != nullptr) {
            it->result->answered = true;
            it->result->answer = value;
        }
        asks.erase(it);
    };
    if (asks.empty()) {
        return;
    }
    auto it = asks.begin();
    if (kind == kFlowKind) {
        const auto same = std::find_if(asks.begin(), asks.end(), [&](const SControlAsk& a) {
            return IsInbound(a.value) == IsInbound(answer);
        });
        it = same != asks.end() ? same : asks.begin();
    }
    Settle(it, answer);
    if (kind == kFlowKind && answer >= comport::kOutNoFlow && answer <= comport::kOutHardware) {
        const BYTE inbound = static_cast<BYTE>(answer + (comport::kInNoFlow - comport::kOutNoFlow));
        const auto in = std::find_if(asks.begin(), asks.end(),
                                     [&](const SControlAsk& a) { return a.value == inbound; });
        if (in != asks.end()) {
            Settle(in, inbound);
        }
    }
}

void CRfc2217Port::FlowOf(const DCB& dcb, BYTE& outbound, BYTE& inbound) {
    using namespace comport;
    outbound = kOutNoFlow;
    if (dcb.fOutxCtsFlow) {
        outbound = kOutHardware;
    } else if (dcb.fOutxDsrFlow) {
        outbound = kOutDsrFlow;
    } else if (dcb.fOutX) {
        outbound = kOutXonXoff;
    }
    inbound = kInNoFlow;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        inbound = kInHardware;
    } else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        inbound = kInDtrFlow;
    } else if (dcb.fInX) {
        inbound = kInXonXoff;
    }
}

// ---- SetState ----------------------------------------------------------------------------------

template <class Done>
void CRfc2217Port::AwaitAnswers(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                Done done) {
    if (m_pAttempt != nullptr) {
        deadline = std::min(deadline, m_pAttempt->Deadline());
    }
    m_cvAnswers.wait_until(lock, deadline,
                           [&] { return m_bHungUp || m_bClosed || Aborted() || done(); });
}

BOOL CRfc2217Port::SetState(const DCB& dcb) {
    NoteRemark(m_name, {});
    if (const DWORD error = CheckLineSettings(dcb)) {
        return Fail(error);
    }
    std::lock_guard settingsLock(m_csSettings);
    // A Connect's SetState: its waits end at the attempt's deadline, or at once when it is
    // cancelled. The wake-up is made and dropped without m_csState, which it takes.
    CRemoteAttempt* const attempt = CRemoteAttempt::Current();
    std::optional<CRemoteAttempt::CWakeUp> wake;
    if (attempt != nullptr) {
        wake.emplace(attempt, [this] {
            { const std::lock_guard state(m_csState); }
            m_cvAnswers.notify_all();
        });
    }
    std::unique_lock lock(m_csState);
    if (!CheckUsable(true)) {
        return FALSE;
    }
    struct SAttempt {
        CRemoteAttempt*& current;
        SAttempt(CRemoteAttempt*& c, CRemoteAttempt* attempt) : current(c) { current = attempt; }
        ~SAttempt() { current = nullptr; }
        SAttempt(const SAttempt&) = delete;
        SAttempt& operator=(const SAttempt&) = delete;
    } during(m_pAttempt, attempt);
    if (Aborted()) {
        return Fail(ERROR_OPERATION_ABORTED);
    }
    // The connection is read for the answers even with the hold full (ReadsInput).
    struct SAwaiting {
        unsigned& count;
        explicit SAwaiting(unsigned& c) : count(c) { ++count; }
        ~SAwaiting() { --count; }
        SAwaiting(const SAwaiting&) = delete;
        SAwaiting& operator=(const SAwaiting&) = delete;
    } awaiting(m_nAnswerWaits);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + AnswerLimit();
    const std::uint32_t asked[kAnswers] = {dcb.BaudRate, dcb.ByteSize, ParityCodeOf(dcb.Parity),
                                           StopCodeOf(dcb.StopBits)};
    const std::uint32_t before[kAnswers] = {m_dcb.BaudRate, m_dcb.ByteSize,
                                            ParityCodeOf(m_dcb.Parity), StopCodeOf(m_dcb.StopBits)};
    std::string refusal;
    DWORD error = ApplyLineSettings(lock, asked, deadline, refusal);
    const bool controlsAsked = error == ERROR_SUCCESS && !m_bHungUp && !m_bClosed && !Aborted();
    if (controlsAsked) {
        error = ApplyControls(lock, dcb, deadline, Clock::now() - start, refusal);
    }
    if (m_bClosed) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (Aborted()) {
        return Fail(ERROR_OPERATION_ABORTED); // the port is let go of: nothing to put back
    }
    if (m_bHungUp) {
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    if (error != ERROR_SUCCESS) {
        // What was there is asked for again; its answers update the reported state, so that a
        // read-back shows what the server kept.
        PutBack(lock, before, controlsAsked, deadline);
        NoteRemark(m_name, refusal);
        return Fail(error);
    }
    const DCB answeredDcb = m_dcb;
    m_dcb = dcb;
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.fBinary = 1;
    m_dcb.BaudRate = answeredDcb.BaudRate;
    m_dcb.ByteSize = answeredDcb.ByteSize;
    m_dcb.Parity = answeredDcb.Parity;
    m_dcb.StopBits = answeredDcb.StopBits;
    return TRUE;
}

// A setting is taken once an answer equal to the request comes: an earlier request's answer (the
// open's, or one that came late) may come first. It is refused once every request sent for it
// has its answer and none was equal, or at the deadline.
DWORD CRfc2217Port::ApplyLineSettings(std::unique_lock<std::mutex>& lock,
                                      const std::uint32_t* asked, Clock::time_point deadline,
                                      std::string& refusal) {
    for (int i = 0; i < kAnswers; ++i) {
        m_wanted[i] = asked[i];
        m_bGotWanted[i] = false;
        SendSetting(i, asked[i]);
    }
    Wake();
    const auto Settled = [&] {
        for (int i = 0; i < kAnswers; ++i) {
            if (!m_bGotWanted[i] && m_nAwaited[i] > 0) {
                return false;
            }
        }
        return true;
    };
    AwaitAnswers(lock, deadline, Settled);
    static constexpr const char* requests[kAnswers] = {"baud-rate", "data-size", "parity",
                                                       "stop-bits"};
    bool refused = false;
    for (int i = 0; i < kAnswers; ++i) {
        if (m_bGotWanted[i]) {
            continue;
        }
        refused = true;
        if (m_nAwaited[i] == 0) {
            Append(refusal, KeptText(i, m_answers[i], asked[i]));
        } else {
            Append(refusal, std::string("The server did not answer the ") + requests[i] +
                                " request within " + SecondsText(AnswerLimit()) + ".");
        }
    }
    for (std::uint32_t& wanted : m_wanted) {
        wanted = 0;
    }
    return refused ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

DWORD CRfc2217Port::ApplyControls(std::unique_lock<std::mutex>& lock, const DCB& dcb,
                                  Clock::time_point deadline, Clock::duration lineTrip,
                                  std::string& refusal) {
    using namespace comport;
    // Outbound flow, inbound flow, DTR, RTS; 0 for a line under handshake (nothing is sent).
    BYTE values[4] = {};
    SControlResult results[4];
    FlowOf(dcb, values[0], values[1]);
    AskControl(values[0], &results[0]);
    AskControl(values[1], &results[1]);
    if (dcb.fDtrControl != DTR_CONTROL_HANDSHAKE) {
        values[2] = dcb.fDtrControl == DTR_CONTROL_ENABLE ? kDtrOn : kDtrOff;
        AskControl(values[2], &results[2]);
    }
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        // RTS toggle (up only while sending) cannot be done from here: held down.
        values[3] = dcb.fRtsControl == RTS_CONTROL_ENABLE ? kRtsOn : kRtsOff;
        AskControl(values[3], &results[3]);
    }
    Wake();
    const auto Heard = [&](int k) {
        const int kind = KindOf(values[k]);
        return kind == kUnfollowed ? EHeard::Silent : m_heard[kind];
    };
    const auto until =
        std::min(deadline, Clock::now() + std::max<Clock::duration>(kAnswerGrace, 2 * lineTrip));
    AwaitAnswers(lock, until, [&] {
        for (int k = 0; k < 4; ++k) {
            if (values[k] != 0 && !results[k].answered && Heard(k) != EHeard::Silent) {
                return false;
            }
        }
        return true;
    });
    // Requests left unanswered are not followed any more: an answer that comes later only tells
    // that the server answers their kind.
    for (std::deque<SControlAsk>& kind : m_asks) {
        std::erase_if(kind, [&](const SControlAsk& a) {
            return std::any_of(std::begin(results), std::end(results),
                               [&](const SControlResult& r) { return a.result == &r; });
        });
    }
    bool refused = false;
    for (int k = 0; k < 4; ++k) {
        if (values[k] == 0) {
            continue;
        }
        if (results[k].answered) {
            if (results[k].answer != values[k]) {
                Append(refusal, "The server answered " + ControlText(results[k].answer) + " when " +
                                    ControlText(values[k]) + " was asked.");
                refused = true;
            }
        } else if (Heard(k) == EHeard::Answers) {
            Append(refusal, "The server did not confirm " + ControlText(values[k]) + ".");
            refused = true;
        } else if (const int kind = KindOf(values[k]); kind != kUnfollowed) {
            // A server that has never answered this kind is taken to apply it silently.
            m_heard[kind] = EHeard::Silent;
            m_asks[kind].clear();
        }
    }
    return refused ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

void CRfc2217Port::PutBack(std::unique_lock<std::mutex>& lock, const std::uint32_t* before,
                           bool flow, Clock::time_point deadline) {
    // A setting the server never named is not put back: its value here is only a default.
    for (int i = 0; i < kAnswers; ++i) {
        m_bGotWanted[i] = false;
        if (m_bKnown[i]) {
            m_wanted[i] = before[i];
            SendSetting(i, before[i]);
        }
    }
    if (flow) {
        BYTE outbound = 0;
        BYTE inbound = 0;
        FlowOf(m_dcb, outbound, inbound);
        AskControl(outbound, nullptr);
        AskControl(inbound, nullptr);
    }
    Wake();
    // Past the deadline (a setting went unanswered) the answers to these still get a grace: the
    // read-back shows the server's settings, not those it refused.
    AwaitAnswers(lock, std::max(deadline, Clock::now() + kAnswerGrace), [&] {
        for (int i = 0; i < kAnswers; ++i) {
            if (m_wanted[i] != 0 && !m_bGotWanted[i] && m_nAwaited[i] > 0) {
                return false;
            }
        }
        return true;
    });
    // A server that did not answer in time is not waited for again.
    for (int i = 0; i < kAnswers; ++i) {
        m_wanted[i] = 0;
        m_nAwaited[i] = 0;
    }
}

} // namespace kestrel::platform
