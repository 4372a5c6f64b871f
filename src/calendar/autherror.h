#pragma once

#include "core/base/messageerror.h"

namespace tovra {

// The failures of the Google sign-in and of handing out access tokens. The message is the
// user-readable description in the current language; it never holds a code, a token, the
// verifier or the client secret.
class AuthError : public MessageError
{
public:
    enum class Kind {
        TokenExchange, // a token request was refused, or the redirect carried an error
        MissingClientID, // the build has no OAuth client
        ListenerFailed, // the loopback receiver could not listen
        UserCancelled, // no usable code: cancelled, a mismatching state, or no answer in time
        NotAuthorized, // no refresh token is stored
        TokenNotStored, // the refresh token could not be written to the keyring
    };

    Kind kind() const { return m_kind; }
    // For TokenExchange: the server's or the redirect's error text, already made readable.
    const QString &detail() const { return m_detail; }

    static AuthError tokenExchange(const QString &detail);
    static AuthError missingClientID();
    static AuthError listenerFailed();
    static AuthError userCancelled();
    static AuthError notAuthorized();
    static AuthError tokenNotStored();

private:
    AuthError(Kind kind, const QString &message, QString detail = {});

    Kind m_kind;
    QString m_detail;
};

} // namespace tovra
