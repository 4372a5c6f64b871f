#pragma once

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::test {

// A model hub on threads of its own, for transfers too large to keep in memory: one repository
// with one file whose bytes are made up as they are sent (a repeating pattern), at the speed of
// the loopback interface. It answers the file list (<hub>/api/models/<repo>?blobs=true, the size
// listed or not) and the file (<hub>/<repo>/resolve/main/<file>, with Content-Length), every
// answer on a connection of its own that it closes afterwards; anything else is a 404.
//
// Because it does not run on the test's event loop, it keeps sending while the test blocks its
// own thread, so a test can see how much a client lets arrive without reading it.
class BulkHub
{
public:
    BulkHub(QByteArray repo, QByteArray file, qint64 size, bool listSize = true);
    ~BulkHub();
    BulkHub(const BulkHub &) = delete;
    BulkHub &operator=(const BulkHub &) = delete;

    // Listens on a free port of 127.0.0.1 and starts accepting.
    bool start();
    QUrl baseURL() const;
    // The file's URL, for other clients.
    QUrl fileURL() const;
    // The file's bytes that left for a client, over every connection so far.
    qint64 bytesSent() const { return m_sent.load(); }
    // The file's byte at an offset, as sent.
    static char byteAt(qint64 offset);

private:
    void acceptLoop();
    void serve(int fd);

    const QByteArray m_repo;
    const QByteArray m_file;
    const qint64 m_size;
    const bool m_listSize;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_sent{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_connections; // guarded by m_lock
};

} // namespace tovra::test
