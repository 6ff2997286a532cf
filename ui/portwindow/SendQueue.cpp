#include "ui/portwindow/SendQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace {

// How often the window looks for room while a send waits. The writer's queue holds about half
// a second of bytes at 9600 baud and some 40 ms at 115200, so this keeps the line busy.
constexpr int kDrainPollMs = 10;
// The largest piece handed over at once, and how much of a file is read ahead.
constexpr std::size_t kMaxChunk = 256;
constexpr qint64 kFileReadAhead = qint64{16} * 1024;

} // namespace

CSendQueue::CSendQueue(Sink sink, QObject* parent)
    : QObject(parent), m_sink(std::move(sink)), m_pTimer(new QTimer(this)) {
    m_pTimer->setSingleShot(true);
    // Pauses of a few milliseconds between characters are meant as set.
    m_pTimer->setTimerType(Qt::PreciseTimer);
    connect(m_pTimer, &QTimer::timeout, this, &CSendQueue::Feed);
}

CSendQueue::~CSendQueue() = default;

void CSendQueue::SetDelays(int charDelayMs, int lineDelayMs) {
    m_nCharDelayMs = std::clamp(charDelayMs, 0, kMaxCharDelayMs);
    m_nLineDelayMs = std::clamp(lineDelayMs, 0, kMaxLineDelayMs);
}

void CSendQueue::Add(Item item) {
    if (m_items.empty()) {
        m_nDone = 0;
        m_nTotal = 0;
    }
    m_nTotal += item.remaining;
    m_items.push_back(std::move(item));
    Feed();
}

void CSendQueue::AddBytes(const QByteArray& bytes, bool text) {
    if (bytes.isEmpty()) {
        return;
    }
    Item item;
    item.bytes = bytes;
    item.remaining = bytes.size();
    item.text = text;
    Add(std::move(item));
}

bool CSendQueue::AddFile(const QString& path, QString* error, bool text) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        if (error != nullptr) {
            *error = file->errorString();
        }
        return false;
    }
    const qint64 size = file->size();
    if (size == 0) {
        return true;
    }
    Item item;
    item.file = std::move(file);
    item.remaining = size;
    item.name = QFileInfo(path).fileName();
    item.text = text;
    Add(std::move(item));
    return true;
}

qint64 CSendQueue::Drop() {
    qint64 dropped = 0;
    for (const Item& item : m_items) {
        dropped += item.remaining;
    }
    m_items.clear();
    m_pTimer->stop();
    m_pauseEnd = QDeadlineTimer();
    return dropped;
}

bool CSendQueue::Refill(Item& item) {
    if (item.offset < item.bytes.size()) {
        return true;
    }
    if (!item.file) {
        return false;
    }
    item.bytes = item.file->read(std::min(kFileReadAhead, item.remaining));
    item.offset = 0;
    return !item.bytes.isEmpty();
}

bool CSendQueue::EndsLine(const Item& item, qsizetype index) {
    const char ch = item.bytes[index];
    if (ch == '\n') {
        return true;
    }
    if (ch != '\r') {
        return false;
    }
    // A CR followed by LF ends its line with the LF; the next byte may still be in the file.
    if (index + 1 < item.bytes.size()) {
        return item.bytes[index + 1] != '\n';
    }
    return !(item.file && item.file->peek(1) == "\n");
}

void CSendQueue::Feed() {
    bool progressed = false;
    bool failed = false;
    int pauseMs = 0;
    while (!m_items.empty()) {
        Item& item = m_items.front();
        if (item.remaining == 0) {
            m_items.pop_front();
            continue;
        }
        // A pause outlasts the send that began it: the next send waits for it too.
        if (IsPausing()) {
            pauseMs = static_cast<int>(std::max<qint64>(1, m_pauseEnd.remainingTime()));
            break;
        }
        if (!Refill(item)) {
            // The file ended early or could not be read: that send stops, the next one goes.
            const qint64 notSent = item.remaining;
            const QString reason = item.file ? item.file->errorString() : QString();
            m_items.pop_front();
            failed = true;
            emit Failed(reason, notSent);
            continue;
        }
        const std::size_t available = static_cast<std::size_t>(item.bytes.size() - item.offset);
        std::size_t count = std::min({available, m_nChunk, kMaxChunk});
        // With a character delay every byte goes on its own; with a line delay a piece ends with
        // its first line ending.
        int pauseAfter = 0;
        if (m_nCharDelayMs > 0) {
            count = 1;
            pauseAfter = m_nCharDelayMs;
        }
        if (item.text && m_nLineDelayMs > 0) {
            for (std::size_t i = 0; i < count; ++i) {
                if (EndsLine(item, item.offset + static_cast<qsizetype>(i))) {
                    count = i + 1;
                    pauseAfter += m_nLineDelayMs;
                    break;
                }
            }
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(item.bytes.constData());
        if (!m_sink(data + item.offset, count)) {
            // Not enough room: try smaller pieces, and wait for the queue to drain once a single
            // byte does not fit.
            if (m_nChunk > 1 && count > 1) {
                m_nChunk = std::max<std::size_t>(1, std::min(m_nChunk, count) / 4);
                continue;
            }
            pauseMs = kDrainPollMs;
            break;
        }
        m_nChunk = std::min(kMaxChunk, m_nChunk * 2);
        item.offset += static_cast<qsizetype>(count);
        item.remaining -= static_cast<qint64>(count);
        m_nDone += static_cast<qint64>(count);
        progressed = true;
        if (pauseAfter > 0) {
            m_pauseEnd = QDeadlineTimer(pauseAfter, Qt::PreciseTimer);
        }
    }
    if (progressed) {
        emit Progress(m_nDone, m_nTotal);
    }
    if (m_items.empty()) {
        m_pTimer->stop();
        if (progressed || failed) {
            emit Finished(m_nTotal);
        }
    } else {
        m_pTimer->start(pauseMs > 0 ? pauseMs : kDrainPollMs);
    }
}
