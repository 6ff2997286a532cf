// The send queue's pacing for slow devices: a character delay after every byte, a line delay
// after each line ending of a text send (LF, CR LF once, a lone CR), none of it for hex sends, and
// a pause that the next send waits for too. The queue is fed by hand here, as its timer would;
// the pauses are long enough that a round always finds the one before it still running.

#include "ui/portwindow/SendQueue.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

class SendQueuePacing : public ::testing::Test {
protected:
    // The pieces handed to the port, in order.
    QList<QByteArray> m_pieces;
    CSendQueue m_queue{[this](const std::uint8_t* bytes, std::size_t count) {
        m_pieces.append(QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(count)));
        return true;
    }};

    // Lets the running pause end, then feeds once; returns what that round handed over.
    QByteArray NextRound() {
        EXPECT_TRUE(m_queue.IsPausing());
        // Fed before the pause ends, the queue hands over nothing.
        const qsizetype before = m_pieces.size();
        m_queue.Feed();
        EXPECT_EQ(m_pieces.size(), before);
        while (m_queue.IsPausing()) {
            QThread::msleep(5);
        }
        m_queue.Feed();
        return m_pieces.mid(before).join();
    }
};

TEST_F(SendQueuePacing, LineDelayFollowsEachLineEndingOfTextSendsOnly) {
    m_queue.SetDelays(0, 250);
    m_queue.AddBytes("AB\r\nCD\rEF\nG", true);
    // Each round ends with a line ending, after which the queue pauses.
    EXPECT_EQ(m_pieces.join(), QByteArray("AB\r\n"));
    EXPECT_EQ(NextRound(), QByteArray("CD\r"));
    EXPECT_EQ(NextRound(), QByteArray("EF\n"));
    EXPECT_EQ(NextRound(), QByteArray("G"));
    EXPECT_FALSE(m_queue.IsBusy());
    EXPECT_FALSE(m_queue.IsPausing());

    // Hex sends are bytes, not lines: all at once.
    m_pieces.clear();
    m_queue.AddBytes("AB\r\nCD\rEF\nG", false);
    EXPECT_EQ(m_pieces.join(), QByteArray("AB\r\nCD\rEF\nG"));
    EXPECT_FALSE(m_queue.IsPausing());
}

TEST_F(SendQueuePacing, CharacterDelaySendsByteByByteAndAddsToTheLineDelay) {
    m_queue.SetDelays(150, 0);
    m_queue.AddBytes("AB\n", false);
    EXPECT_EQ(m_pieces, QList<QByteArray>{"A"});
    EXPECT_EQ(NextRound(), QByteArray("B"));
    EXPECT_EQ(NextRound(), QByteArray("\n"));
    EXPECT_EQ(m_queue.Done(), 3);

    // A pause outlasts its send: the next send, added during it, waits for it.
    while (m_queue.IsPausing()) {
        QThread::msleep(5);
    }
    m_pieces.clear();
    m_queue.SetDelays(0, 250);
    m_queue.AddBytes("X\n", true);
    EXPECT_EQ(m_pieces.join(), QByteArray("X\n"));
    EXPECT_FALSE(m_queue.IsBusy());
    m_queue.AddBytes("Y", true);
    EXPECT_EQ(m_pieces.join(), QByteArray("X\n"));
    EXPECT_EQ(NextRound(), QByteArray("Y"));

    // Cancelling drops the pause with the bytes.
    m_queue.SetDelays(1000, 0);
    m_queue.AddBytes("123", false);
    EXPECT_TRUE(m_queue.IsPausing());
    EXPECT_EQ(m_queue.Drop(), 2);
    EXPECT_FALSE(m_queue.IsPausing());
}

TEST_F(SendQueuePacing, ACrLfSplitBetweenTwoReadsOfAFileEndsOneLine) {
    // The file is read 16 KiB at a time: its CR is the last byte of the first read.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lines.txt"));
    const QByteArray content = QByteArray(16 * 1024 - 1, 'A') + "\r\nB";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }
    m_queue.SetDelays(0, 250);
    ASSERT_TRUE(m_queue.AddFile(path, nullptr, true));
    EXPECT_EQ(m_pieces.join(), content.left(content.size() - 1));
    EXPECT_EQ(NextRound(), QByteArray("B"));
    EXPECT_FALSE(m_queue.IsBusy());
}

} // namespace
