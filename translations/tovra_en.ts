<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>Tovra</name>
    <message>
        <source>- 開始: %1</source>
        <translation>- Started: %1</translation>
    </message>
    <message>
        <source>- 終了: %1</source>
        <translation>- Ended: %1</translation>
    </message>
    <message>
        <source>- エンジン: %1</source>
        <translation>- Engine: %1</translation>
    </message>
    <message>
        <source>## 文字起こし</source>
        <translation>## Transcript</translation>
    </message>
    <message>
        <source>## AI 相談ログ</source>
        <translation>## AI Chat Log</translation>
    </message>
    <message>
        <source>🧑 ユーザー</source>
        <translation>🧑 User</translation>
    </message>
    <message>
        <source>🤖 アシスタント</source>
        <translation>🤖 Assistant</translation>
    </message>
    <message>
        <source>応答がありません</source>
        <translation>no answer</translation>
    </message>
    <message>
        <source>サウンドサーバー(PulseAudio / PipeWire)に接続できません: %1</source>
        <translation>Cannot connect to the sound server (PulseAudio / PipeWire): %1</translation>
    </message>
    <message>
        <source>マイク(既定の入力)が見つかりません。サウンドの設定で入力装置を選んでください。</source>
        <translation>No microphone (default input) was found. Choose an input device in the sound settings.</translation>
    </message>
    <message>
        <source>システム音声を取り込むモニター入力が見つかりません。サウンドの設定で出力装置を確認してください。</source>
        <translation>No monitor input for recording the system&apos;s audio was found. Check the output device in the sound settings.</translation>
    </message>
</context>
</TS>
