/*
 * Pairs each sign-in failure kind, which code can branch on, with a translated message for the
 * user. The constructor is private, so these factories alone decide which message goes with which
 * kind. The text is looked up when the error is made and keeps the language of that moment.
 */
#include "calendar/autherror.h"

#include "core/settings/appinfo.h"
#include "core/text/catalogue.h"

#include <QDir>

namespace tovra {

AuthError::AuthError(Kind kind, const QString &message, QString detail)
    : MessageError(message)
    , m_kind(kind)
    , m_detail(std::move(detail))
{}

AuthError AuthError::tokenExchange(const QString &detail)
{
    // The detail goes into the message as it stands and is also kept apart for detail(), so the
    // caller must strip secrets from it first.
    return AuthError(Kind::TokenExchange, Tr::tr("トークン取得に失敗しました: %1").arg(detail), detail);
}

AuthError AuthError::missingClientID()
{
    return AuthError(Kind::MissingClientID,
                     Tr::tr("このビルドには Google カレンダー連携の認証情報がありません。アプリケーション情報ファイル"
                            "(%1、または環境変数 TOVRA_APPINFO が指すファイル)の GoogleOAuthClientID と "
                            "GoogleOAuthClientSecret に設定してください。")
                         .arg(QDir::cleanPath(AppInfo::defaultPath())));
}

AuthError AuthError::listenerFailed()
{
    return AuthError(Kind::ListenerFailed, Tr::tr("ローカル受信サーバの起動に失敗しました。"));
}

AuthError AuthError::userCancelled()
{
    return AuthError(Kind::UserCancelled, Tr::tr("認可がキャンセルされました。"));
}

AuthError AuthError::notAuthorized()
{
    return AuthError(Kind::NotAuthorized, Tr::tr("Google 連携が未完了です。"));
}

AuthError AuthError::tokenNotStored()
{
    return AuthError(Kind::TokenNotStored,
                     Tr::tr("Google 連携の情報をキーリングに保存できませんでした。キーリング(Secret Service)が"
                            "起動していてロックが解除されているか確かめてから、もう一度連携してください。"));
}

} // namespace tovra
