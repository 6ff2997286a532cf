#pragma once
// CSendQueue: the sends of one port window that wait for room in the port's write queue. The
// writer's queue holds a few hundred bytes; a send of up to 64 KiB, or a file of any size, is
// handed to it piece by piece as it drains, on the user-interface thread, without ever waiting
// for it. Sends go out whole and in the order they were made.
//
// For slow devices it can pace what it hands over: a character delay after every byte, and, in
// sends made as text, a line delay after each line ending (LF, CR LF, or a CR on its own). The
// pauses are timer waits; the window stays free meanwhile.
//
// Owns: the bytes not yet handed over, and the file being sent (open while its turn lasts).
// Threads: user-interface thread only.
// Failures: a file that cannot be read further ends that send (Failed); Drop gives up the rest.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QFile;
class QTimer;

class CSendQueue : public QObject {
    Q_OBJECT
public:
    // The most one typed send may hold.
    static constexpr qint64 kMaxSendBytes = qint64{64} * 1024;

    // Hands bytes to the port: true when all of them were queued, false when none were (the
    // queue is full, or the port does not run).
    using Sink = std::function<bool(const std::uint8_t* bytes, std::size_t count)>;

    explicit CSendQueue(Sink sink, QObject* parent = nullptr);
    ~CSendQueue() override;
    CSendQueue(const CSendQueue&) = delete;
    CSendQueue& operator=(const CSendQueue&) = delete;

    // The longest pauses the window offers, in milliseconds.
    static constexpr int kMaxCharDelayMs = 1000;
    static constexpr int kMaxLineDelayMs = 10000;

    // Adds a send behind those waiting and hands over what fits now. A send made as text
    // (`text`) pauses for the line delay after each line ending.
    void AddBytes(const QByteArray& bytes, bool text = false);
    // Adds a file's bytes as one send; false (and the reason in `error`) when it cannot be opened.
    bool AddFile(const QString& path, QString* error, bool text = false);
    // Gives up everything not yet handed over; returns how many bytes that was.
    qint64 Drop();

    // The pauses from now on, for what is still waiting too; clamped to 0..the maxima above.
    void SetDelays(int charDelayMs, int lineDelayMs);
    int CharDelayMs() const { return m_nCharDelayMs; }
    int LineDelayMs() const { return m_nLineDelayMs; }

    bool IsBusy() const { return !m_items.empty(); }
    // A delay runs: nothing is handed over before it ends, not even a send added meanwhile.
    bool IsPausing() const { return !m_pauseEnd.isForever() && !m_pauseEnd.hasExpired(); }
    // Bytes handed to the port and bytes of every send since the queue was last idle.
    qint64 Done() const { return m_nDone; }
    qint64 Total() const { return m_nTotal; }

    // Tests: one round of handing over, as the drain timer does.
    void Feed();

signals:
    void Progress(qint64 done, qint64 total);
    // Everything was handed over.
    void Finished(qint64 total);
    // A file could not be read to its end; what followed it is still sent.
    void Failed(const QString& reason, qint64 notSent);

private:
    struct Item {
        QByteArray bytes;            // a typed send, or the part of a file read ahead
        qsizetype offset = 0;        // first byte not yet handed over
        std::unique_ptr<QFile> file; // the file still being read, if any
        qint64 remaining = 0;        // bytes of the item not yet handed over
        bool text = false;           // made as text: line delays apply
        QString name;
    };

    bool Refill(Item& item);
    // Whether the byte at `index` of the item's buffer ends a line.
    static bool EndsLine(const Item& item, qsizetype index);
    void Add(Item item);

    Sink m_sink;
    std::deque<Item> m_items;
    QTimer* m_pTimer = nullptr;
    qint64 m_nDone = 0;
    qint64 m_nTotal = 0;
    std::size_t m_nChunk = 256;
    int m_nCharDelayMs = 0;
    int m_nLineDelayMs = 0;
    // While a pause runs: when the next byte may go.
    QDeadlineTimer m_pauseEnd;
};
