#pragma once
// CSendQueue: the sends of one port window that wait for room in the port's write queue. The
// writer's queue holds a few hundred bytes; a send of up to 64 KiB, or a file of any size, is
// handed to it piece by piece as it drains, on the user-interface thread, without ever waiting
// for it. Sends go out whole and in the order they were made.
//
// Owns: the bytes not yet handed over, and the file being sent (open while its turn lasts).
// Threads: user-interface thread only.
// Failures: a file that cannot be read further ends that send (Failed); Drop gives up the rest.

#include <QByteArray>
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

    // Adds a send behind those waiting and hands over what fits now.
    void AddBytes(const QByteArray& bytes);
    // Adds a file's bytes as one send; false (and the reason in `error`) when it cannot be opened.
    bool AddFile(const QString& path, QString* error);
    // Gives up everything not yet handed over; returns how many bytes that was.
    qint64 Drop();

    bool IsBusy() const { return !m_items.empty(); }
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
        QString name;
    };

    bool Refill(Item& item);

    Sink m_sink;
    std::deque<Item> m_items;
    QTimer* m_pTimer = nullptr;
    qint64 m_nDone = 0;
    qint64 m_nTotal = 0;
    std::size_t m_nChunk = 256;
};
