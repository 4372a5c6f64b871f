#pragma once

#include "localhttpserver.h"

#include <QByteArray>
#include <QUrl>

namespace tovra::test {

// A model hub on threads of its own (a FloodServer), for transfers too large to keep in memory:
// one repository with one file whose bytes are made up as they are sent (a repeating pattern), at
// the speed of the loopback interface. It answers the file list
// (<hub>/api/models/<repo>?blobs=true, the size listed or not) and the file
// (<hub>/<repo>/resolve/main/<file>, with Content-Length), every answer on a connection of its
// own that it closes afterwards; anything else is a 404.
//
// Because it does not run on the test's event loop, it keeps sending while the test blocks its
// own thread, so a test can see how much a client lets arrive without reading it.
class BulkHub
{
public:
    BulkHub(QByteArray repo, QByteArray file, qint64 size, bool listSize = true);

    // Listens on a free port of 127.0.0.1 and starts accepting.
    bool start() { return m_server.start(); }
    QUrl baseURL() const { return m_server.baseURL(); }
    // The file's URL, for other clients.
    QUrl fileURL() const;
    // The bytes that left for a client, over every connection so far (the file's, and the few of
    // the file list).
    qint64 bytesSent() const { return m_server.bytesSent(); }
    // The file's byte at an offset, as sent.
    static char byteAt(qint64 offset);

private:
    const QByteArray m_repo;
    const QByteArray m_file;
    FloodServer m_server;
};

} // namespace tovra::test
