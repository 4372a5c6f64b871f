/*
 * Imitates a model hub for tests: a request handler given to the flood server answers a JSON
 * listing for one repo, a download of one file of a chosen size, and 404 otherwise. The download
 * body is described by a short pattern and a length, and byteAt gives the byte expected at an
 * offset.
 */
#include "bulkhub.h"

namespace tovra::test {

namespace {

constexpr int kPeriod = 23;

QByteArray period()
{
    QByteArray bytes(kPeriod, Qt::Uninitialized);
    for (int i = 0; i < kPeriod; ++i)
        bytes[i] = BulkHub::byteAt(i);
    return bytes;
}

FloodServer::Answer finite(int status, const QByteArray &type, QByteArray body)
{
    FloodServer::Answer answer;
    answer.status = status;
    if (!type.isEmpty())
        answer.headers = {{"Content-Type", type}};
    // Read the size before the move below empties body.
    answer.length = body.size();
    answer.prefix = std::move(body);
    return answer;
}

} // namespace

// The captures copy m_repo and m_file, so both must be declared before m_server.
BulkHub::BulkHub(QByteArray repo, QByteArray file, qint64 size, bool listSize)
    : m_repo(std::move(repo))
    , m_file(std::move(file))
    , m_server([repo = m_repo, file = m_file, size, listSize](const QByteArray &target) {
        // A prefix match, so a query string or longer path still gets the listing.
        if (target.startsWith("/api/models/" + repo)) {
            QByteArray listing = R"({"siblings":[{"rfilename":")" + file + '"';
            if (listSize)
                listing += R"(,"size":)" + QByteArray::number(size);
            listing += "}]}";
            return finite(200, "application/json", listing);
        }
        if (target == "/" + repo + "/resolve/main/" + file) {
            FloodServer::Answer answer;
            answer.headers = {{"Content-Type", "application/octet-stream"}};
            // Just 23 bytes are built here, however large size is.
            answer.pattern = period();
            answer.length = size;
            return answer;
        }
        return finite(404, {}, {});
    })
{}

char BulkHub::byteAt(qint64 offset)
{
    // Offset 22 gives 'w' and 23 wraps to 'a'; offsets must not be negative.
    return char('a' + offset % kPeriod);
}

QUrl BulkHub::fileURL() const
{
    return QUrl(baseURL().toString() + u'/' + QString::fromUtf8(m_repo) + QStringLiteral("/resolve/main/")
                + QString::fromUtf8(m_file));
}

} // namespace tovra::test
