#pragma once

#include <QByteArray>
#include <QList>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

namespace tovra {

struct UnknownMembersReader; // the session file reader's access

// The members of a record's JSON object that this version does not know, such as the fields of
// a newer version, kept as the file had them so that a record written back loses none of them:
// each key with its value's JSON text as read (the reader walked that text, so it is JSON it
// reads, and only the session file reader sets them). Empty for a record made here. One pointer in
// a record, as long lists of lines hold one each.
class UnknownMembers
{
public:
    struct Member
    {
        QString key;
        QByteArray json;

        bool operator==(const Member &) const = default;
    };

    bool isEmpty() const { return !d || d->members.isEmpty(); }
    // In the order they were read, each key once.
    QList<Member> members() const { return d ? d->members : QList<Member>(); }

    bool operator==(const UnknownMembers &other) const { return members() == other.members(); }

private:
    friend struct UnknownMembersReader;
    // Sets a member; a key given again takes the new value, as the last of a key counts.
    void set(QString key, QByteArray json);

    struct Data : QSharedData
    {
        QList<Member> members;
    };
    QSharedDataPointer<Data> d;
};

} // namespace tovra
