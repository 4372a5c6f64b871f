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
</context>
</TS>
