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
    m_pTimer->setInterval(kDrainPollMs);
    connect(m_pTimer, &QTimer::timeout, this, &CSendQueue::Feed);
}

CSendQueue::~CSendQueue() = default;

void CSendQueue::AddBytes(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return;
    }
    if (m_items.empty()) {
        m_nDone = 0;
        m_nTotal = 0;
    }
    Item item;
    item.bytes = bytes;
    item.remaining = bytes.size();
    m_items.push_back(std::move(item));
    m_nTotal += bytes.size();
    Feed();
}

bool CSendQueue::AddFile(const QString& path, QString* error) {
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
    if (m_items.empty()) {
        m_nDone = 0;
        m_nTotal = 0;
    }
    Item item;
    item.file = std::move(file);
    item.remaining = size;
    item.name = QFileInfo(path).fileName();
    m_items.push_back(std::move(item));
    m_nTotal += size;
    Feed();
    return true;
}

qint64 CSendQueue::Drop() {
    qint64 dropped = 0;
    for (const Item& item : m_items) {
        dropped += item.remaining;
    }
    m_items.clear();
    m_pTimer->stop();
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

void CSendQueue::Feed() {
    bool progressed = false;
    bool failed = false;
    while (!m_items.empty()) {
        Item& item = m_items.front();
        if (item.remaining == 0) {
            m_items.pop_front();
            continue;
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
        const std::size_t count = std::min({available, m_nChunk, kMaxChunk});
        const auto* data = reinterpret_cast<const std::uint8_t*>(item.bytes.constData());
        if (!m_sink(data + item.offset, count)) {
            // Not enough room: try smaller pieces, and wait for the queue to drain once a single
            // byte does not fit.
            if (m_nChunk > 1) {
                m_nChunk = std::max<std::size_t>(1, m_nChunk / 4);
                continue;
            }
            break;
        }
        m_nChunk = std::min(kMaxChunk, m_nChunk * 2);
        item.offset += static_cast<qsizetype>(count);
        item.remaining -= static_cast<qint64>(count);
        m_nDone += static_cast<qint64>(count);
        progressed = true;
    }
    if (progressed) {
        emit Progress(m_nDone, m_nTotal);
    }
    if (m_items.empty()) {
        m_pTimer->stop();
        if (progressed || failed) {
            emit Finished(m_nTotal);
        }
    } else if (!m_pTimer->isActive()) {
        m_pTimer->start();
    }
}
