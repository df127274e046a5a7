// The imaging writes on their own thread: in order, joined, a failure holding or dropping what
// follows it, and the bytes handed to writeback behind the writes still the file's.
#include "diskio/ImageWriteQueue.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Queues len bytes of c at offset of fd from a buffer of the queue.
uint64_t put(ImageWriteQueue &q, int fd, uint64_t offset, size_t len, char c)
{
    uint8_t *b = q.Acquire();
    EXPECT_NE(b, nullptr);
    std::memset(b, c, len);
    return q.Submit(b, b, fd, offset, len);
}

TEST(ImageWriteQueue, AFailedWriteHoldsOrDropsTheWritesAfterIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A descriptor that takes no writes.
    const int ro = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(ro, 0);
    struct Case {
        bool hold;
        int then;   // 0 Resume, 1 Drop
        bool lastWritten;
    } cases[] = {{true, 0, true}, {true, 1, false}, {false, 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hold * 2 + c.then);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ImageWriteQueue q(3, 4096, false, c.hold);
        EXPECT_EQ(put(q, fd, 0, 4096, 'a'), 0u);
        EXPECT_EQ(put(q, ro, 4096, 4096, 'b'), 1u);
        EXPECT_EQ(put(q, fd, 8192, 4096, 'c'), 2u);
        q.Wait();
        const ImageWriteQueue::Failure f = q.Failed();
        ASSERT_TRUE(f.failed);
        EXPECT_EQ(f.number, 1u);
        EXPECT_EQ(f.error, EBADF);
        EXPECT_EQ(f.fd, ro);
        EXPECT_EQ(f.len, 4096u);
        EXPECT_EQ(q.Done(), 1u);
        EXPECT_EQ(readAll(path), QByteArray(4096, 'a'));
        if (c.hold) {
            if (c.then == 0)
                q.Resume();
            else
                q.Drop();
            q.Wait();
            EXPECT_FALSE(q.Failed().failed);
            EXPECT_EQ(q.Done(), 3u);
        } else {
            // Later writes are dropped too; the failure stays.
            put(q, fd, 12288, 4096, 'd');
            q.Wait();
            EXPECT_TRUE(q.Failed().failed);
            EXPECT_EQ(q.Done(), 1u);
        }
        const QByteArray got = readAll(path);
        EXPECT_EQ(got.size(), c.lastWritten ? 12288 : 4096);
        if (c.lastWritten) {
            EXPECT_EQ(got.mid(8192), QByteArray(4096, 'c'));
        }
    }
    ::close(ro);
    ::close(fd);
}

// Many writes, out of order in places, of two files, past several writeback windows.
TEST(ImageWriteQueue, WritesEveryByteWhereItGoes)
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDWR | O_CREAT, 0644);
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    constexpr size_t kPiece = 1 << 20;
    constexpr int kPieces = 80;
    QByteArray wantA(kPieces * int(kPiece), '\0'), wantB(8 * int(kPiece), '\0');
    {
        ImageWriteQueue q(4, kPiece, true, false);
        for (int i = 0; i < kPieces; ++i) {
            // Every eighth piece written backwards in two halves, the rest in order.
            const char c = char('A' + i % 26);
            if (i % 8 == 7) {
                put(q, fa, uint64_t(i) * kPiece + kPiece / 2, kPiece / 2, c);
                put(q, fa, uint64_t(i) * kPiece, kPiece / 2, c);
            } else {
                put(q, fa, uint64_t(i) * kPiece, kPiece, c);
            }
            wantA.replace(i * int(kPiece), int(kPiece), QByteArray(int(kPiece), c));
            if (i % 10 == 0) {
                put(q, fb, uint64_t(i / 10) * kPiece, kPiece, char('a' + i / 10));
                wantB.replace(i / 10 * int(kPiece), int(kPiece), QByteArray(int(kPiece), char('a' + i / 10)));
            }
            // A place in the order only.
            q.Submit(q.Acquire(), nullptr, -1, 0, 0);
        }
        q.Wait();
        EXPECT_FALSE(q.Failed().failed);
        EXPECT_EQ(q.Done(), uint64_t(kPieces + kPieces / 8 + kPieces / 10 + kPieces));
    }
    EXPECT_TRUE(readAll(a) == wantA);
    EXPECT_TRUE(readAll(b) == wantB);
    ::close(fa);
    ::close(fb);
}

} // namespace
