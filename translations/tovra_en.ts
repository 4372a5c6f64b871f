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
        <source>Whisper + 話者分離</source>
        <translation>Whisper + speaker separation</translation>
    </message>
    <message>
        <source>OpenAI API(GPT)</source>
        <translation>OpenAI API (GPT)</translation>
    </message>
    <message>
        <source>Anthropic API(Claude)</source>
        <translation>Anthropic API (Claude)</translation>
    </message>
    <message>
        <source>Google Gemini API</source>
        <translation>Google Gemini API</translation>
    </message>
    <message>
        <source>OpenAI 互換 / ローカル(Ollama 等)</source>
        <translation>OpenAI compatible / local (Ollama etc.)</translation>
    </message>
    <message>
        <source>標準</source>
        <translation>Standard</translation>
    </message>
    <message>
        <source>大</source>
        <translation>Large</translation>
    </message>
    <message>
        <source>特大</source>
        <translation>Extra large</translation>
    </message>
    <message>
        <source>システムに従う</source>
        <translation>Follow the system</translation>
    </message>
    <message>
        <source>ライト</source>
        <translation>Light</translation>
    </message>
    <message>
        <source>ダーク</source>
        <translation>Dark</translation>
    </message>
    <message>
        <source>最速・最軽量(~40MB)。精度は低め</source>
        <translation>Fastest and lightest (~40MB). Lower accuracy</translation>
    </message>
    <message>
        <source>軽量(~150MB)。日常用途のバランス</source>
        <translation>Light (~150MB). Balanced for everyday use</translation>
    </message>
    <message>
        <source>中精度(~480MB)。日本語も比較的安定</source>
        <translation>Medium accuracy (~480MB). Fairly stable for Japanese too</translation>
    </message>
    <message>
        <source>高精度・重い(~947MB)</source>
        <translation>High accuracy, heavy (~947MB)</translation>
    </message>
    <message>
        <source>高精度かつ高速(~954MB)</source>
        <translation>High accuracy and fast (~954MB)</translation>
    </message>
    <message>
        <source>高精度かつ高速・推奨(~632MB)</source>
        <translation>High accuracy and fast, recommended (~632MB)</translation>
    </message>
    <message>
        <source>蒸留版。高速・英語寄り(~594MB)</source>
        <translation>Distilled. Fast, leans to English (~594MB)</translation>
    </message>
    <message>
        <source>軽量(~1.7GB)。低スペック機向け</source>
        <translation>Light (~1.7GB). For modest machines</translation>
    </message>
    <message>
        <source>推奨(~3.1GB)。日本語の品質と速度のバランス良</source>
        <translation>Recommended (~3.1GB). Good balance of Japanese quality and speed</translation>
    </message>
    <message>
        <source>高品質(~6GB)。旧30B級の品質。メモリ16GB以上推奨</source>
        <translation>High quality (~6GB). Quality of the former 30B class. 16GB of memory or more recommended</translation>
    </message>
    <message>
        <source>日本語が自然・高速の中量級(~7GB)。16GB以上推奨</source>
        <translation>Mid-size with natural Japanese, fast (~7GB). 16GB or more recommended</translation>
    </message>
    <message>
        <source>別系統の比較用(~12GB)。24GB以上推奨</source>
        <translation>A different family, for comparison (~12GB). 24GB or more recommended</translation>
    </message>
    <message>
        <source>長文脈・日本語良の MoE(~17GB)。32GB以上推奨</source>
        <translation>Long-context MoE, good Japanese (~17GB). 32GB or more recommended</translation>
    </message>
    <message>
        <source>品質本命(~20GB)。MoEで高速。32GB以上推奨</source>
        <translation>The quality pick (~20GB). Fast thanks to MoE. 32GB or more recommended</translation>
    </message>
    <message>
        <source>日本語(ja-JP)</source>
        <translation>Japanese (ja-JP)</translation>
    </message>
    <message>
        <source>英語(en-US)</source>
        <translation>English (en-US)</translation>
    </message>
    <message>
        <source>記録中だったセッションを引き継げませんでした: %1</source>
        <translation>The session that was being recorded could not be imported: %1</translation>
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
    <message>
        <source>引き継ぐ</source>
        <translation>Import</translation>
    </message>
    <message>
        <source>音声認識モデルを読み込めませんでした: %1</source>
        <translation>The speech recognition model could not be loaded: %1</translation>
    </message>
    <message>
        <source>音声の取り込みを開始できません: %1</source>
        <translation>Cannot start capturing audio: %1</translation>
    </message>
    <message>
        <source>システム音声</source>
        <translation>System audio</translation>
    </message>
    <message>
        <source>マイク</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>Whisper モデル名「%1」は使えません。英数字と「.」「_」「-」だけの名前にしてください。</source>
        <translation>The Whisper model name “%1” cannot be used. Use a name made only of letters, digits, “.”, “_” and “-”.</translation>
    </message>
    <message>
        <source>ドキュメントフォルダがないため、モデルを保存できません</source>
        <translation>The model cannot be saved because there is no Documents folder</translation>
    </message>
    <message>
        <source>モデル %1 のファイル一覧を取得できませんでした: %2</source>
        <translation>Could not get the file list of model %1: %2</translation>
    </message>
    <message>
        <source>一時ファイルを作成できませんでした: %1</source>
        <translation>Could not create a temporary file: %1</translation>
    </message>
    <message>
        <source>ファイル %1 を書き込めませんでした: %2</source>
        <translation>Could not write file %1: %2</translation>
    </message>
    <message>
        <source>ファイル %1 をダウンロードできませんでした: %2</source>
        <translation>Could not download file %1: %2</translation>
    </message>
    <message>
        <source>ファイル %1 が途中で途切れました</source>
        <translation>File %1 was cut off</translation>
    </message>
    <message>
        <source>ファイル %1 を保存できませんでした</source>
        <translation>Could not save file %1</translation>
    </message>
    <message>
        <source>モデル %1 のダウンロード先が正しくありません</source>
        <translation>The download address of model %1 is not valid</translation>
    </message>
    <message>
        <source>モデル %1 はリポジトリ %2 にありません</source>
        <translation>Model %1 is not in repository %2</translation>
    </message>
    <message>
        <source>リポジトリのファイル名 %1 は使えません</source>
        <translation>The repository file name %1 cannot be used</translation>
    </message>
    <message>
        <source>このビルドには Whisper ランタイムが含まれていません</source>
        <translation>No Whisper runtime in this build</translation>
    </message>
    <message>
        <source>API エラー(%1): %2</source>
        <translation>API error (%1): %2</translation>
    </message>
    <message>
        <source>OpenAI 互換 API の base URL / モデルが未設定です(設定 &gt; AI)。</source>
        <translation>The OpenAI-compatible API&apos;s base URL or model is not set (Settings &gt; AI).</translation>
    </message>
    <message>
        <source>Anthropic API エラー(%1): %2</source>
        <translation>Anthropic API error (%1): %2</translation>
    </message>
    <message>
        <source>Anthropic API キー/モデルが未設定です(設定 &gt; AI)。</source>
        <translation>The Anthropic API key or model is not set (Settings &gt; AI).</translation>
    </message>
    <message>
        <source>Gemini API エラー(%1): %2</source>
        <translation>Gemini API error (%1): %2</translation>
    </message>
    <message>
        <source>Gemini API キー/モデルが未設定です(設定 &gt; AI)。</source>
        <translation>The Gemini API key or model is not set (Settings &gt; AI).</translation>
    </message>
    <message>
        <source>開始中…</source>
        <translation>Starting…</translation>
    </message>
    <message>
        <source>完了</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>話者%1</source>
        <translation>Speaker %1</translation>
    </message>
    <message>
        <source>話者分離モデルを準備中…(初回のみ約190MB)</source>
        <translation>Preparing the speaker separation model… (about 190 MB, first time only)</translation>
    </message>
    <message>
        <source>話者分離モデルを準備できませんでした(話者ラベルなしで続行)</source>
        <translation>Could not prepare the speaker separation model (continuing without speaker labels)</translation>
    </message>
    <message>
        <source>ローカルモデルの管理が終了しています</source>
        <translation>The local model manager has shut down</translation>
    </message>
    <message>
        <source>不明</source>
        <translation>Unknown</translation>
    </message>
    <message>
        <source>不明なエラー</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>モデル ID「%1」は使えません。「名前空間/名前」の形(英数字と「.」「_」「-」)で指定してください</source>
        <translation>The model ID “%1” cannot be used. Give it as “namespace/name” (letters, digits, “.”, “_” and “-”)</translation>
    </message>
    <message>
        <source>モデル %1 を読み込めませんでした</source>
        <translation>Could not load the model %1</translation>
    </message>
    <message>
        <source>モデル %1 は読み込み中のため削除できません</source>
        <translation>The model %1 is loading and cannot be deleted</translation>
    </message>
    <message>
        <source>モデル %1 は回答の生成に使われているため削除できません。生成が終わってから削除してください</source>
        <translation>The model %1 is generating an answer and cannot be deleted. Delete it when the answer is done</translation>
    </message>
    <message>
        <source>リポジトリ %1 にダウンロードするファイルがありません</source>
        <translation>The repository %1 has no files to download</translation>
    </message>
    <message>
        <source>このビルドにはローカルモデルのランタイムが含まれていません</source>
        <translation>No local model runtime in this build</translation>
    </message>
    <message>
        <source>PocketSphinx の音声モデルが見つかりません。pocketsphinx-en-us パッケージを導入してください。</source>
        <translation>No PocketSphinx speech model was found. Install the pocketsphinx-en-us package.</translation>
    </message>
    <message>
        <source>PocketSphinx には %1 の音声モデルがありません(利用できる言語: %2)。</source>
        <translation>PocketSphinx has no speech model for %1 (available: %2).</translation>
    </message>
    <message>
        <source>PocketSphinx 開始(locale: %1)</source>
        <translation>PocketSphinx started (locale: %1)</translation>
    </message>
    <message>
        <source>Whisper モデルを準備中… (%1)</source>
        <translation>Preparing the Whisper model… (%1)</translation>
    </message>
    <message>
        <source>Whisper 準備完了。文字起こしを開始します。</source>
        <translation>Whisper is ready. Starting transcription.</translation>
    </message>
    <message>
        <source>Whisper 変換エラー: %1</source>
        <translation>Whisper transcription error: %1</translation>
    </message>
    <message>
        <source>PocketSphinx(オンデバイス)</source>
        <translation>PocketSphinx (on device)</translation>
    </message>
    <message>
        <source>PocketSphinx + 話者分離</source>
        <translation>PocketSphinx + speaker separation</translation>
    </message>
    <message>
        <source>Whisper</source>
        <translation>Whisper</translation>
    </message>
    <message>
        <source>オンデバイスモデル(Linux では利用できません)</source>
        <translation>On-device model (not available on Linux)</translation>
    </message>
    <message>
        <source>ローカルモデル(アプリ内DL・このビルドでは実行できません)</source>
        <translation>Local model (downloaded in the app; cannot run in this build)</translation>
    </message>
    <message>
        <source>オンデバイスモデルを利用できません: %1</source>
        <translation>The on-device model is not available: %1</translation>
    </message>
    <message>
        <source>以前の Tovra AI のデータフォルダ(~/.local/share/Tovra)を選択してください。履歴と録音音声を取り込みます。</source>
        <translation>Choose the data folder of your earlier Tovra AI installation (~/.local/share/Tovra). Its history and recordings will be imported.</translation>
    </message>
    <message>
        <source>補正結果を読み取れませんでした</source>
        <translation>The correction reply could not be read</translation>
    </message>
    <message>
        <source>会議全体を読み込んでいます…</source>
        <translation>Reading the whole meeting…</translation>
    </message>
    <message>
        <source>⚠️ 応答を取得できませんでした: %1</source>
        <translation>⚠️ Could not get a reply: %1</translation>
    </message>
    <message>
        <source>サーバーから %1 秒間データがありません</source>
        <translation>No data from the server for %1 s</translation>
    </message>
    <message>
        <source>サーバーが別の場所への転送(%1)を求めました。キーと内容を守るため従いません。</source>
        <translation>The server redirected the request elsewhere (%1). It was not followed, to keep the key and the text private.</translation>
    </message>
    <message>
        <source>サーバーの応答が途中で終わりました。</source>
        <translation>The server&apos;s answer ended before it was complete.</translation>
    </message>
    <message>
        <source>サーバーの応答を読み取れません(想定した形式ではありません)。</source>
        <translation>The server&apos;s answer cannot be read (it is not in the expected form).</translation>
    </message>
    <message>
        <source>サーバーの応答の 1 行が長すぎます(上限 %1)。</source>
        <translation>A line of the server&apos;s answer is too long (limit %1).</translation>
    </message>
    <message>
        <source>サーバーの応答が大きすぎます(上限 %1)。</source>
        <translation>The server&apos;s answer is too large (limit %1).</translation>
    </message>
    <message>
        <source>サーバーの応答が壊れています: %1</source>
        <translation>The server&apos;s answer is damaged: %1</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>ほか %1 件</source>
        <translation> and %1 more</translation>
    </message>
    <message>
        <source>取り込みに失敗しました: %1</source>
        <translation>Import failed: %1</translation>
    </message>
    <message>
        <source>取り込めるデータが見つかりませんでした。選んだフォルダをご確認ください。</source>
        <translation>No data to import was found. Please check the folder you chose.</translation>
    </message>
    <message>
        <source>取り込み完了: 履歴 %1 件・音声 %2 件</source>
        <translation>Imported: %1 session(s), %2 audio file(s)</translation>
    </message>
    <message>
        <source>すでにあるため取り込まなかったファイル(%1 件): %2</source>
        <translation>Already present, not imported (%1): %2</translation>
    </message>
    <message>
        <source>コピーできなかった音声(%1 件): %2</source>
        <translation>Audio files that could not be copied (%1): %2</translation>
    </message>
    <message>
        <source>書き出し先の %1 がすでにあります</source>
        <translation>The output file %1 already exists</translation>
    </message>
    <message>
        <source>%1 を音声ファイルとして読めません: %2</source>
        <translation>%1 cannot be read as an audio file: %2</translation>
    </message>
    <message>
        <source>つなげる音声がありません</source>
        <translation>There is no audio to join</translation>
    </message>
    <message>
        <source>%1 に書き出せませんでした: %2</source>
        <translation>Could not write %1: %2</translation>
    </message>
    <message>
        <source>%1 を読み込めませんでした: %2</source>
        <translation>Could not read %1: %2</translation>
    </message>
    <message>
        <source>モデル %1 のファイル一覧が大きすぎます</source>
        <translation>The file list of model %1 is too large</translation>
    </message>
    <message>
        <source>モデル %1 のファイル一覧を読み取れませんでした</source>
        <translation>Could not read the file list of model %1</translation>
    </message>
    <message>
        <source>ネットワークがありません</source>
        <translation>No network</translation>
    </message>
    <message>
        <source>ファイル %1 が一覧にある大きさ (%2 バイト) より大きいため、ダウンロードを止めました</source>
        <translation>File %1 is larger than listed (%2 bytes); the download was stopped</translation>
    </message>
    <message>
        <source>同じ定例(繰り返し)</source>
        <translation>Same recurring meeting</translation>
    </message>
    <message>
        <source>出席者%1人一致</source>
        <translation>Attendees in common: %1</translation>
    </message>
    <message>
        <source>名前が類似</source>
        <translation>Similar name</translation>
    </message>
    <message>
        <source>関連</source>
        <translation>Related</translation>
    </message>
    <message>
        <source>トークン取得に失敗しました: %1</source>
        <translation>Could not get a token: %1</translation>
    </message>
    <message>
        <source>このビルドには Google カレンダー連携の認証情報がありません。アプリケーション情報ファイル(%1、または環境変数 TOVRA_APPINFO が指すファイル)の GoogleOAuthClientID と GoogleOAuthClientSecret に設定してください。</source>
        <translation>This build has no credentials for the Google Calendar link. Set GoogleOAuthClientID and GoogleOAuthClientSecret in the application information file (%1, or the file named by the TOVRA_APPINFO environment variable).</translation>
    </message>
    <message>
        <source>ローカル受信サーバの起動に失敗しました。</source>
        <translation>Could not start the local receiver.</translation>
    </message>
    <message>
        <source>認可がキャンセルされました。</source>
        <translation>The authorization was cancelled.</translation>
    </message>
    <message>
        <source>Google 連携が未完了です。</source>
        <translation>Google is not linked yet.</translation>
    </message>
    <message>
        <source>Google 連携の情報をキーリングに保存できませんでした。キーリング(Secret Service)が起動していてロックが解除されているか確かめてから、もう一度連携してください。</source>
        <translation>Could not save the Google link in the keyring. Make sure the keyring (Secret Service) is running and unlocked, then link again.</translation>
    </message>
    <message>
        <source>Calendar API エラー(%1): %2</source>
        <translation>Calendar API error (%1): %2</translation>
    </message>
    <message>
        <source>Calendar API の応答を読めませんでした(カレンダーの情報ではありません)。</source>
        <translation>Could not read the Calendar API&apos;s answer (it is not calendar data).</translation>
    </message>
    <message>
        <source>(無題の予定)</source>
        <translation>(Untitled event)</translation>
    </message>
    <message>
        <source>通信できませんでした: %1</source>
        <translation>Could not connect: %1</translation>
    </message>
    <message>
        <source>%1 秒以内に応答がありませんでした</source>
        <translation>no answer within %1 seconds</translation>
    </message>
    <message>
        <source>接続が閉じられました</source>
        <translation>the connection was closed</translation>
    </message>
    <message>
        <source>応答が大きすぎます(上限 %1 バイト)</source>
        <translation>the answer is too large (limit %1 bytes)</translation>
    </message>
    <message>
        <source>認証が完了しました</source>
        <translation>Authentication complete</translation>
    </message>
    <message>
        <source>このタブを閉じて Tovra AI に戻ってください。</source>
        <translation>Close this tab and return to Tovra AI.</translation>
    </message>
    <message>
        <source>認証に失敗しました</source>
        <translation>Authentication failed</translation>
    </message>
    <message>
        <source>停止中</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>セッション %1</source>
        <translation>Session %1</translation>
    </message>
    <message>
        <source>•</source>
        <translation>•</translation>
    </message>
    <message>
        <source>%1.</source>
        <translation>%1.</translation>
    </message>
    <message>
        <source>コピー</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>ログ</source>
        <translation>Log</translation>
    </message>
    <message>
        <source>ログを表示</source>
        <translation>Show log</translation>
    </message>
    <message>
        <source>ログを閉じる</source>
        <translation>Close log</translation>
    </message>
    <message>
        <source>ログをすべてコピー</source>
        <translation>Copy the whole log</translation>
    </message>
    <message>
        <source>ログはまだありません</source>
        <translation>No log lines yet</translation>
    </message>
    <message>
        <source>モデル %1 を取得中… %2</source>
        <translation>Pulling model %1… %2</translation>
    </message>
    <message>
        <source>モデル取得エラー: %1</source>
        <translation>Model pull failed: %1</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>高さを変更</source>
        <translation>Change height</translation>
    </message>
    <message>
        <source>関連情報</source>
        <translation>Related links</translation>
    </message>
    <message>
        <source>閉じる</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>まだ関連情報はありません。会話が進むと自動で表示されます。</source>
        <translation>No related links yet. They appear here as the conversation goes on.</translation>
    </message>
    <message>
        <source>%1
%2</source>
        <translation>%1
%2</translation>
    </message>
    <message>
        <source>次へ</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>前へ</source>
        <translation>Previous</translation>
    </message>
    <message numerus="yes">
        <source>%n 件のセッションファイルを読み込めなかったため、履歴に表示していません。ファイルはそのまま残してあります: %1</source>
        <translation>
            <numerusform>%n session file could not be read and is not shown in the history. It was left as it is in: %1</numerusform>
            <numerusform>%n session files could not be read and are not shown in the history. They were left as they are in: %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n 件</source>
        <translation>
            <numerusform>%n link</numerusform>
            <numerusform>%n links</numerusform>
        </translation>
    </message>
    <message>
        <source>補正エラー: %1</source>
        <translation>Correction error: %1</translation>
    </message>
    <message>
        <source>セッションを履歴に保存できませんでした</source>
        <translation>The session could not be saved to history</translation>
    </message>
    <message>
        <source>停止中(前回のセッションを復元しました)</source>
        <translation>Stopped (the previous session was restored)</translation>
    </message>
    <message>
        <source>待機中(無音)…</source>
        <translation>Waiting (silence)…</translation>
    </message>
    <message>
        <source>%1 + 話者分離</source>
        <translation>%1 with speakers</translation>
    </message>
    <message>
        <source>録音・録音中(%1)</source>
        <translation>Recording (%1)</translation>
    </message>
    <message>
        <source>Whisper モデルをダウンロード中… %1%</source>
        <translation>Downloading the Whisper model… %1%</translation>
    </message>
    <message>
        <source>モデルのダウンロードに失敗しました</source>
        <translation>The model could not be downloaded</translation>
    </message>
    <message>
        <source>Whisper モデルDL失敗: </source>
        <translation>Whisper model download failed: </translation>
    </message>
    <message>
        <source>エンジン準備中…</source>
        <translation>Preparing the engine…</translation>
    </message>
    <message>
        <source>エンジン起動失敗: </source>
        <translation>The engine could not start: </translation>
    </message>
    <message>
        <source>テスト再生中(%1)</source>
        <translation>Playing the test audio (%1)</translation>
    </message>
    <message>
        <source>権限を確認中…</source>
        <translation>Checking permissions…</translation>
    </message>
    <message>
        <source>マイクの許可が必要です。</source>
        <translation>The microphone is needed: check that the sound server is running and has a microphone.</translation>
    </message>
    <message>
        <source>権限不足: mic=</source>
        <translation>Permission missing: mic=</translation>
    </message>
    <message>
        <source>画面収録の許可が必要です。システム設定 &gt; プライバシーとセキュリティ &gt; 画面収録 で許可してください。</source>
        <translation>The computer&apos;s audio could not be captured. Check that the sound server (PulseAudio or PipeWire) is running and has an output device.</translation>
    </message>
    <message>
        <source>音声キャプチャ起動失敗(画面収録の許可が必要かもしれません): </source>
        <translation>The audio capture could not start (the sound server may be unreachable): </translation>
    </message>
    <message>
        <source>録音・文字起こし中(%1)</source>
        <translation>Recording and transcribing (%1)</translation>
    </message>
    <message>
        <source>停止処理中…</source>
        <translation>Stopping…</translation>
    </message>
    <message>
        <source>ファイルを置き換えられませんでした</source>
        <translation>the file could not be replaced</translation>
    </message>
    <message>
        <source>続きの録音を結合できませんでした(%1 に残しています): %2</source>
        <translation>The continued recording could not be joined (kept as %1): %2</translation>
    </message>
    <message>
        <source>CLI 終了 (code: %1)</source>
        <translation>Capture ended (code: %1)</translation>
    </message>
    <message>
        <source>音声を取得できませんでした。マイクと画面収録の許可が必要です。</source>
        <translation>No audio could be captured. Check the microphone and the sound server.</translation>
    </message>
    <message>
        <source>CLI が異常終了(code %1)。取り込みを再起動して復帰を試みます (%2/3)</source>
        <translation>The capture ended abnormally (code %1). Restarting it to recover (%2/3)</translation>
    </message>
    <message>
        <source>音声が途切れたため取り込みを再起動します</source>
        <translation>The audio stopped; restarting the capture</translation>
    </message>
    <message>
        <source>スリープのため取り込みを一時停止します</source>
        <translation>Pausing the capture for sleep</translation>
    </message>
    <message>
        <source>スリープから復帰。取り込みを再開します</source>
        <translation>Back from sleep; resuming the capture</translation>
    </message>
    <message>
        <source>まとめ対象のセッションがありません</source>
        <translation>No sessions to wrap up</translation>
    </message>
    <message>
        <source>まとめを作成中…</source>
        <translation>Writing the wrap-up…</translation>
    </message>
    <message>
        <source>まとめの生成に失敗しました</source>
        <translation>The wrap-up could not be written</translation>
    </message>
    <message>
        <source>未作成の日次まとめを補完します: %1</source>
        <translation>Writing the missing daily wrap-up: %1</translation>
    </message>
    <message>
        <source>カレンダー取得エラー(後で再試行): %1</source>
        <translation>Calendar fetch error (will retry): %1</translation>
    </message>
    <message>
        <source>再生位置</source>
        <translation>Playback position</translation>
    </message>
    <message>
        <source>一時停止</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>再生</source>
        <translation>Play</translation>
    </message>
    <message>
        <source>送信(Ctrl+Enter)</source>
        <translation>Send (Ctrl+Enter)</translation>
    </message>
    <message>
        <source>送信</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>3行で要約して</source>
        <translation>Summarize in three lines</translation>
    </message>
    <message>
        <source>決定事項を箇条書きで</source>
        <translation>List the decisions as bullet points</translation>
    </message>
    <message>
        <source>次のアクション(ToDo)を挙げて</source>
        <translation>List the next actions (to-dos)</translation>
    </message>
    <message>
        <source>重要な論点は?</source>
        <translation>What are the key points?</translation>
    </message>
    <message>
        <source>結論と未解決の課題は?</source>
        <translation>What are the conclusions and the open issues?</translation>
    </message>
    <message>
        <source>議事録風にまとめて</source>
        <translation>Write it up as meeting minutes</translation>
    </message>
    <message>
        <source>関連の過去文脈を含めて質問: ON(クリックでOFF)</source>
        <translation>Ask with related past context: ON (click to turn off)</translation>
    </message>
    <message>
        <source>関連の過去文脈を含めて質問: OFF(クリックでON)</source>
        <translation>Ask with related past context: OFF (click to turn on)</translation>
    </message>
    <message>
        <source>書き起こし上部のトピック表示: ON(クリックで隠す)</source>
        <translation>Topics above the transcript: ON (click to hide)</translation>
    </message>
    <message>
        <source>書き起こし上部のトピック表示: OFF(クリックで表示)</source>
        <translation>Topics above the transcript: OFF (click to show)</translation>
    </message>
    <message>
        <source>文字起こし</source>
        <translation>Transcript</translation>
    </message>
    <message>
        <source>補正済み(原文: %1)</source>
        <translation>Corrected (original: %1)</translation>
    </message>
    <message>
        <source>AI 回答</source>
        <translation>AI answer</translation>
    </message>
    <message>
        <source>質問</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>前の一致(Shift+Ctrl+G)</source>
        <translation>Previous match (Shift+Ctrl+G)</translation>
    </message>
    <message>
        <source>前の一致</source>
        <translation>Previous match</translation>
    </message>
    <message>
        <source>次の一致(Ctrl+G)</source>
        <translation>Next match (Ctrl+G)</translation>
    </message>
    <message>
        <source>次の一致</source>
        <translation>Next match</translation>
    </message>
    <message>
        <source>文字起こしはここに表示されます</source>
        <translation>The transcript appears here</translation>
    </message>
    <message>
        <source>発話が文字になり、AI への質問と回答もこの中に並びます。</source>
        <translation>Speech turns into text here, and your questions to the AI and its answers appear alongside it.</translation>
    </message>
    <message>
        <source>このバージョンは使用できなくなりました。最新版に更新してください。</source>
        <translation>This version can no longer be used. Please update to the latest version.</translation>
    </message>
    <message>
        <source>更新が必要です</source>
        <translation>Update required</translation>
    </message>
    <message>
        <source>アップデートを確認</source>
        <translation>Check for Updates</translation>
    </message>
    <message>
        <source>ダウンロードページを開く</source>
        <translation>Open Download Page</translation>
    </message>
    <message>
        <source>状態: 更新が必要です</source>
        <translation>Status: Update required</translation>
    </message>
    <message>
        <source>状態: 待機中(無音)</source>
        <translation>Status: Waiting (silence)</translation>
    </message>
    <message>
        <source>状態: 録音中</source>
        <translation>Status: Recording</translation>
    </message>
    <message>
        <source>状態: 停止中</source>
        <translation>Status: Stopped</translation>
    </message>
    <message>
        <source>録音を停止</source>
        <translation>Stop Recording</translation>
    </message>
    <message>
        <source>録音を開始</source>
        <translation>Start Recording</translation>
    </message>
    <message>
        <source>ここまでを履歴に保存(録音は継続)</source>
        <translation>Save to History So Far (Keep Recording)</translation>
    </message>
    <message>
        <source>ウィンドウを開く</source>
        <translation>Open Window</translation>
    </message>
    <message>
        <source>関連情報を表示</source>
        <translation>Show Related Links</translation>
    </message>
    <message>
        <source>設定…</source>
        <translation>Settings…</translation>
    </message>
    <message>
        <source>アップデートを確認…</source>
        <translation>Check for Updates…</translation>
    </message>
    <message>
        <source>Tovra AI を終了</source>
        <translation>Quit Tovra AI</translation>
    </message>
    <message>
        <source>待機中(無音)</source>
        <translation>Waiting (silence)</translation>
    </message>
    <message>
        <source>録音中</source>
        <translation>Recording</translation>
    </message>
    <message>
        <source>Tovra AI — 停止中</source>
        <translation>Tovra AI — Stopped</translation>
    </message>
    <message>
        <source>Tovra AI を終了しますか?</source>
        <translation>Quit Tovra AI?</translation>
    </message>
    <message>
        <source>文字起こしAI(ライブ)と汎用AI(相談/サジェスト/補正)は別系統です。モデル欄が空ならプロバイダーの既定モデルを使います。キー/接続先は下のプロバイダー設定で共通管理します。</source>
        <translation>The transcription AI (live) and the general AI (consultation, suggestions, correction) are separate. An empty model field uses the provider&apos;s default model. Keys and servers are shared in the provider settings below.</translation>
    </message>
    <message>
        <source>予定境界モード</source>
        <translation>Event boundary mode</translation>
    </message>
    <message>
        <source>カレンダー予定の時間で履歴を自動分割・保存</source>
        <translation>Split and save the history at calendar events</translation>
    </message>
    <message>
        <source>予定が切り替わるたびに、その予定名でセッション(文字起こし+相談ログ)を保存します。</source>
        <translation>Each time one event gives way to the next, the session (transcript and chat log) is saved under the event&apos;s name.</translation>
    </message>
    <message>
        <source>連携</source>
        <translation>Link</translation>
    </message>
    <message>
        <source>連携解除</source>
        <translation>Unlink</translation>
    </message>
    <message>
        <source>処理中</source>
        <translation>Working</translation>
    </message>
    <message>
        <source>OAuth クライアントはアプリに設定済みです。「Google と連携」でブラウザ認可するだけで使えます。</source>
        <translation>The OAuth client is built in. Press “Link with Google” and allow access in the browser.</translation>
    </message>
    <message>
        <source>このビルドには Google OAuth クライアントが含まれていません。セルフビルドの場合は README の「Google Calendar」の手順に従ってアプリ情報ファイルに OAuth クライアントを設定してください。</source>
        <translation>This build has no Google OAuth client. If you built it yourself, put an OAuth client into the application information file as the README’s “Google Calendar” section describes.</translation>
    </message>
    <message>
        <source>対象カレンダー</source>
        <translation>Calendar to follow</translation>
    </message>
    <message>
        <source>カレンダー</source>
        <translation>Calendar</translation>
    </message>
    <message>
        <source>一覧取得</source>
        <translation>Fetch list</translation>
    </message>
    <message>
        <source>ブラウザで認可してください…</source>
        <translation>Allow access in your browser…</translation>
    </message>
    <message>
        <source>連携に失敗: %1</source>
        <translation>Linking failed: %1</translation>
    </message>
    <message>
        <source>連携が完了しました。</source>
        <translation>Linked.</translation>
    </message>
    <message>
        <source>リフレッシュトークンが保存されていません</source>
        <translation>no refresh token is stored</translation>
    </message>
    <message>
        <source>連携を解除しました。</source>
        <translation>Unlinked.</translation>
    </message>
    <message>
        <source>取得失敗: %1</source>
        <translation>Fetching failed: %1</translation>
    </message>
    <message>
        <source>カレンダー %1 件を取得しました。</source>
        <translation>Fetched %1 calendars.</translation>
    </message>
    <message>
        <source>連携済み</source>
        <translation>Linked</translation>
    </message>
    <message>
        <source>未連携</source>
        <translation>Not linked</translation>
    </message>
    <message>
        <source>再連携</source>
        <translation>Link again</translation>
    </message>
    <message>
        <source>Google と連携</source>
        <translation>Link with Google</translation>
    </message>
    <message>
        <source>(プライマリ)</source>
        <translation>(Primary)</translation>
    </message>
    <message>
        <source>(主)</source>
        <translation> (primary)</translation>
    </message>
    <message>
        <source>表示</source>
        <translation>Display</translation>
    </message>
    <message>
        <source>表示言語</source>
        <translation>Display language</translation>
    </message>
    <message>
        <source>アプリの UI に使う言語です。「システムに従う」でデスクトップの言語設定に追従します。</source>
        <translation>The language of the app&apos;s interface. “Follow the system” uses the desktop&apos;s language setting.</translation>
    </message>
    <message>
        <source>表示言語の変更を反映するにはアプリの再起動が必要です。</source>
        <translation>The app must restart to use the new display language.</translation>
    </message>
    <message>
        <source>再起動</source>
        <translation>Restart</translation>
    </message>
    <message>
        <source>文字サイズ</source>
        <translation>Text size</translation>
    </message>
    <message>
        <source>画面全体の文字サイズを調整します(既定: 大)。</source>
        <translation>Adjusts the size of text throughout the app (default: Large).</translation>
    </message>
    <message>
        <source>外観</source>
        <translation>Appearance</translation>
    </message>
    <message>
        <source>UI のカラー(ライト/ダーク)を切り替えます。「システムに従う」で OS の設定に追従します。</source>
        <translation>Switches the interface colours (light or dark). “Follow the system” uses the desktop&apos;s setting.</translation>
    </message>
    <message>
        <source>一般</source>
        <translation>General</translation>
    </message>
    <message>
        <source>ログイン時に自動で起動</source>
        <translation>Start automatically at login</translation>
    </message>
    <message>
        <source>起動時に自動で文字起こしを開始</source>
        <translation>Start transcribing when the app starts</translation>
    </message>
    <message>
        <source>文字起こしの言語</source>
        <translation>Transcription language</translation>
    </message>
    <message>
        <source>文字起こし・AI のモデルは「AI モデル」タブで設定します。</source>
        <translation>Transcription and AI models are set in the AI models tab.</translation>
    </message>
    <message>
        <source>オンボーディングをもう一度見る</source>
        <translation>Show the introduction again</translation>
    </message>
    <message>
        <source>データ保持</source>
        <translation>Data retention</translation>
    </message>
    <message>
        <source>履歴音声の保存期間</source>
        <translation>Keep recordings for</translation>
    </message>
    <message>
        <source>無制限</source>
        <translation>Forever</translation>
    </message>
    <message>
        <source>7日間</source>
        <translation>7 days</translation>
    </message>
    <message>
        <source>30日間</source>
        <translation>30 days</translation>
    </message>
    <message>
        <source>90日間</source>
        <translation>90 days</translation>
    </message>
    <message>
        <source>期限を過ぎた録音音声を1日1回自動で削除します。文字起こし・要約・AI相談の履歴は残ります。</source>
        <translation>Recordings older than this are deleted once a day. Transcripts, summaries and AI chats are kept.</translation>
    </message>
    <message>
        <source>録音音声の合計</source>
        <translation>Recordings in total</translation>
    </message>
    <message>
        <source>期限切れの音声を今すぐ削除</source>
        <translation>Delete expired recordings now</translation>
    </message>
    <message>
        <source>データの引き継ぎ</source>
        <translation>Data import</translation>
    </message>
    <message>
        <source>ベータ版データの引き継ぎ…</source>
        <translation>Import data from the beta…</translation>
    </message>
    <message>
        <source>以前のバージョンの履歴・録音音声を取り込みます。フォルダ選択ダイアログで前バージョンのデータフォルダ(~/.local/share/Tovra)を選んでください。</source>
        <translation>Imports the history and recordings of an earlier version. In the folder dialog, choose that version&apos;s data folder (~/.local/share/Tovra).</translation>
    </message>
    <message>
        <source>アップデート</source>
        <translation>Updates</translation>
    </message>
    <message>
        <source>自動でアップデートを確認</source>
        <translation>Check for updates automatically</translation>
    </message>
    <message>
        <source>確認の頻度</source>
        <translation>Check</translation>
    </message>
    <message>
        <source>毎日</source>
        <translation>Daily</translation>
    </message>
    <message>
        <source>毎週</source>
        <translation>Weekly</translation>
    </message>
    <message>
        <source>プライバシー</source>
        <translation>Privacy</translation>
    </message>
    <message>
        <source>利用状況を匿名で送信して改善に役立てる</source>
        <translation>Send anonymous usage data to help improve the app</translation>
    </message>
    <message>
        <source>どの機能がどれくらい使われたかの匿名イベントのみを送信します。会話・文字起こしの内容や個人情報は一切送信しません。オフでいつでも停止できます。</source>
        <translation>Only anonymous events about which features are used and how often are sent. Conversations, transcripts and personal data are never sent. Turn it off at any time.</translation>
    </message>
    <message>
        <source>期限を過ぎた録音音声を削除します。この操作は取り消せません。</source>
        <translation>Expired recordings will be deleted. This cannot be undone.</translation>
    </message>
    <message>
        <source>削除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>キャンセル</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>&#x3000;└ Whisper モデル</source>
        <translation>&#x3000;└ Whisper model</translation>
    </message>
    <message>
        <source>(プロバイダー既定)</source>
        <translation>(provider default)</translation>
    </message>
    <message>
        <source>&#x3000;└ モデル</source>
        <translation>&#x3000;└ Model</translation>
    </message>
    <message>
        <source>候補から選ぶ</source>
        <translation>Choose a suggested model</translation>
    </message>
    <message>
        <source>自動開始/停止(VOX)</source>
        <translation>Automatic start and stop (VOX)</translation>
    </message>
    <message>
        <source>無音時に自動停止・音声検知で自動再開</source>
        <translation>Pause on silence and resume when speech is heard</translation>
    </message>
    <message>
        <source>音量しきい値</source>
        <translation>Volume threshold</translation>
    </message>
    <message>
        <source>しきい値</source>
        <translation>Threshold</translation>
    </message>
    <message>
        <source>赤線がしきい値。話したときバーが赤線を超え、無音時に超えない位置に調整してください。高いほど鈍感(雑音を拾いにくい)。</source>
        <translation>The red line is the threshold. Place it so that the bar passes it while you speak and stays below it in silence. Higher is less sensitive (picks up less noise).</translation>
    </message>
    <message>
        <source>自動停止までの無音</source>
        <translation>Silence before pausing</translation>
    </message>
    <message>
        <source>再開に必要な発話の長さ</source>
        <translation>Speech needed to resume</translation>
    </message>
    <message>
        <source>この秒数“連続して”声が続いて初めて録音を再開します。長くすると、咳・物音・打撃音などの単発ノイズで誤って始まりにくくなります。</source>
        <translation>Recording resumes only after speech lasts this long without a break. Longer values keep coughs, knocks and other short noises from starting it.</translation>
    </message>
    <message>
        <source>音声ゲイン</source>
        <translation>Audio gain</translation>
    </message>
    <message>
        <source>相談プロンプト・文脈</source>
        <translation>Chat prompt and context</translation>
    </message>
    <message>
        <source>会話履歴を全文送信(推奨)</source>
        <translation>Send the whole conversation (recommended)</translation>
    </message>
    <message>
        <source>履歴文字数の上限: %1</source>
        <translation>History limit in characters: %1</translation>
    </message>
    <message>
        <source>システムプロンプト(相談)</source>
        <translation>System prompt (chat)</translation>
    </message>
    <message>
        <source>予定がないときの自動履歴化</source>
        <translation>Automatic saving without an event</translation>
    </message>
    <message>
        <source>無音が続いたら自動で履歴化(AIで内容確認・件名自動生成)</source>
        <translation>Save to history after a long silence (the AI checks the content and writes a title)</translation>
    </message>
    <message>
        <source>履歴化までの無音</source>
        <translation>Silence before saving</translation>
    </message>
    <message>
        <source>カレンダーの該当予定が無い/終日予定のみのとき、無音がこの秒数続いたら処理します。実質的な会話があれば件名を自動生成して履歴化、相づち・あいさつ等だけなら破棄します。VOX(自動停止)が有効なときに動作します。</source>
        <translation>When no calendar event (or only an all-day one) applies, the session is handled after this much silence: a real conversation is titled and saved, mere greetings and small talk are discarded. Works while VOX is on.</translation>
    </message>
    <message>
        <source>ライブ Whisper</source>
        <translation>Live Whisper</translation>
    </message>
    <message>
        <source>ストリーミング窓長</source>
        <translation>Streaming window</translation>
    </message>
    <message>
        <source>ライブ書き起こしで Whisper を使う場合の窓長です。モデルの選択・取得は「AI モデル」タブで行います。</source>
        <translation>The window length when Whisper transcribes live. Models are chosen and downloaded in the AI models tab.</translation>
    </message>
    <message>
        <source>入力レベル</source>
        <translation>Input level</translation>
    </message>
    <message>
        <source>(開始すると入力レベルが表示されます)</source>
        <translation>(the input level shows once recording starts)</translation>
    </message>
    <message>
        <source>関連情報の自動サジェスト</source>
        <translation>Automatic related links</translation>
    </message>
    <message>
        <source>会話トピックを Web 検索して自動サジェスト</source>
        <translation>Search the web for the conversation&apos;s topics and suggest links</translation>
    </message>
    <message>
        <source>サジェスト間隔</source>
        <translation>Suggestion interval</translation>
    </message>
    <message>
        <source>AI が会話の主題を抽出して DuckDuckGo で検索し、関連情報をタイムラインにカード表示します。会話の要点が DuckDuckGo と選択中の AI バックエンドに送信されます。</source>
        <translation>The AI picks out the topic of the conversation, searches DuckDuckGo and shows related links as cards in the timeline. The gist of the conversation is sent to DuckDuckGo and to the selected AI backend.</translation>
    </message>
    <message>
        <source>文脈ベースの誤認識補正</source>
        <translation>Context-based correction</translation>
    </message>
    <message>
        <source>一定量たまったら AI で補正する</source>
        <translation>Correct with AI once enough lines have come in</translation>
    </message>
    <message>
        <source>文脈と用語集をもとに、読み(音)が近い正しい語・文へ補正し、文字起こしを上書きします。</source>
        <translation>Uses the context and the glossary to replace misheard words with the right ones that sound alike, and overwrites the transcript.</translation>
    </message>
    <message>
        <source>補正の起動: 未補正 %1 文ごと</source>
        <translation>Correct every %1 uncorrected lines</translation>
    </message>
    <message>
        <source>補正に使う AI(バックエンド/モデル)は「AI モデル」タブの『補正』で設定します。</source>
        <translation>The AI used for correction (backend and model) is set under Correction in the AI models tab.</translation>
    </message>
    <message>
        <source>事前知識(用語集・固有名詞)</source>
        <translation>Background knowledge (glossary, proper names)</translation>
    </message>
    <message>
        <source>専門用語・固有名詞・人名・社名・略語と読みなどを記載すると、その表記を優先して補正します。</source>
        <translation>List technical terms, proper names, people, companies, abbreviations and how they are pronounced; corrections prefer these spellings.</translation>
    </message>
    <message>
        <source>例:
・Anthropic(アンソロピック)
・PocketSphinx は「ポケットスフィンクス」
・弊社製品「Tovra AI」を「トヴラ」と発話</source>
        <translation>Example:
・Anthropic (an-THROP-ic)
・PocketSphinx is said “pocket sphinx”
・our product “Tovra AI” is pronounced “tov-ra”</translation>
    </message>
    <message>
        <source>データを取り込んでいます…</source>
        <translation>Importing data…</translation>
    </message>
    <message>
        <source>%1 件を削除しました(%2 解放)</source>
        <translation>Deleted %1 recordings (%2 freed)</translation>
    </message>
    <message>
        <source>削除対象はありませんでした</source>
        <translation>Nothing to delete</translation>
    </message>
    <message>
        <source>AI モデル</source>
        <translation>AI models</translation>
    </message>
    <message>
        <source>設定</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>補正</source>
        <translation>Correction</translation>
    </message>
    <message>
        <source>アップデートを確認できませんでした: %1</source>
        <translation>Could not check for updates: %1</translation>
    </message>
    <message>
        <source>アップデートの確認先が設定されていません。</source>
        <translation>no update address is configured.</translation>
    </message>
    <message>
        <source>確認先のアドレスは https で始まる必要があります。</source>
        <translation>the update address must begin with https.</translation>
    </message>
    <message>
        <source>サーバーの応答 %1</source>
        <translation>the server answered %1</translation>
    </message>
    <message>
        <source>アップデート情報を読み取れませんでした。</source>
        <translation>the update information could not be read.</translation>
    </message>
    <message>
        <source>Tovra はパッケージ「%1」からインストールされています。アップデートはパッケージマネージャー(apt やソフトウェアセンター)が行います。</source>
        <translation>Tovra was installed from the package “%1”: the package manager (apt or the software centre) updates it.</translation>
    </message>
    <message>
        <source>お使いのバージョンは最新です(%1)。</source>
        <translation>You have the latest version (%1).</translation>
    </message>
    <message>
        <source>新しいバージョン %1 があります。入手先: %2</source>
        <translation>Version %1 is available. Get it from: %2</translation>
    </message>
    <message>
        <source>ライブ書き起こし</source>
        <translation>Live transcription</translation>
    </message>
    <message>
        <source>相談</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>サジェスト</source>
        <translation>Suggestions</translation>
    </message>
    <message>
        <source>「%1」に一致する履歴はありません</source>
        <translation>No history matches “%1”</translation>
    </message>
    <message>
        <source>%1 件の発話が %2 件の履歴に一致</source>
        <translation>%1 lines in %2 sessions match</translation>
    </message>
    <message>
        <source>履歴をまだ読み込んでいます。読み込みが終わると結果を更新します</source>
        <translation>The history is still being read; these results will be updated when it is done</translation>
    </message>
    <message>
        <source>他 %1 件</source>
        <translation>%1 more</translation>
    </message>
    <message>
        <source>履歴を更新</source>
        <translation>Refresh history</translation>
    </message>
    <message>
        <source>セッションが見つかりません</source>
        <translation>Session not found</translation>
    </message>
    <message>
        <source>この履歴を削除しますか?</source>
        <translation>Delete this session?</translation>
    </message>
    <message>
        <source>「%1」の文字起こし・AI相談・サジェスト・録音音声をすべて削除します。元に戻せません。</source>
        <translation>The transcript, AI chat, suggestions and recorded audio of “%1” will all be deleted. This cannot be undone.</translation>
    </message>
    <message>
        <source>削除(音声も含む)</source>
        <translation>Delete (including audio)</translation>
    </message>
    <message>
        <source>終了</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>現在のセッション</source>
        <translation>Current session</translation>
    </message>
    <message>
        <source>まとめ</source>
        <translation>Wrap-up</translation>
    </message>
    <message>
        <source>履歴</source>
        <translation>History</translation>
    </message>
    <message>
        <source>この日のまとめを作成</source>
        <translation>Create this day&apos;s wrap-up</translation>
    </message>
    <message>
        <source>モデル</source>
        <translation>Model</translation>
    </message>
    <message>
        <source>役割ごとのモデル</source>
        <translation>Model for each role</translation>
    </message>
    <message>
        <source>オンデバイス AI</source>
        <translation>On-device AI</translation>
    </message>
    <message>
        <source>この環境で動くのは、このパソコンの Ollama(下の「OpenAI 互換 API / ローカル」)と、API キーで使うクラウド AI です。Ollama なら完全オフライン・無料で使えます。</source>
        <translation>What works here is Ollama on this computer (“OpenAI-compatible API / local” below) and cloud AI with an API key. Ollama runs fully offline and free.</translation>
    </message>
    <message>
        <source>の API キー。既定モデルを設定(役割のモデル欄を空にするとこれが使われます)。</source>
        <translation>API key. Sets the default model (used when a role’s model field is empty).</translation>
    </message>
    <message>
        <source>の API キー。モデルは正式 ID(例: claude-sonnet-4-5)。</source>
        <translation>API key. Use the full model ID (e.g. claude-sonnet-4-5).</translation>
    </message>
    <message>
        <source>の API キー。</source>
        <translation>API key.</translation>
    </message>
    <message>
        <source>API キーを貼り付け</source>
        <translation>Paste your API key</translation>
    </message>
    <message>
        <source>API キー</source>
        <translation>API key</translation>
    </message>
    <message>
        <source>モデル名</source>
        <translation>Model name</translation>
    </message>
    <message>
        <source>OpenAI 互換 API / ローカル</source>
        <translation>OpenAI-compatible API / local</translation>
    </message>
    <message>
        <source>プリセット</source>
        <translation>Presets</translation>
    </message>
    <message>
        <source>ローカル(Ollama)</source>
        <translation>Local (Ollama)</translation>
    </message>
    <message>
        <source>qwen3 / gpt-4o-mini など</source>
        <translation>qwen3 / gpt-4o-mini etc.</translation>
    </message>
    <message>
        <source>ローカルは空でOK</source>
        <translation>Leave empty for a local server</translation>
    </message>
    <message>
        <source>この接続先は暗号化されていない http で、このパソコンの外にあります。API キーは送信しません。https の接続先か、このパソコンのサーバを指定してください。</source>
        <translation>This server is reached over unencrypted http and is not on this computer, so the API key is not sent. Use an https address or a server on this computer.</translation>
    </message>
    <message>
        <source>Ollama 等のローカルサーバ(例: `ollama serve`)や、OpenAI 互換のクラウド API を指定できます。</source>
        <translation>You can use a local server such as Ollama (e.g. `ollama serve`) or an OpenAI-compatible cloud API.</translation>
    </message>
    <message>
        <source>Ollama モデル管理</source>
        <translation>Ollama models</translation>
    </message>
    <message>
        <source>再確認</source>
        <translation>Check again</translation>
    </message>
    <message>
        <source>導入済みモデル</source>
        <translation>Installed models</translation>
    </message>
    <message>
        <source>導入済みモデルなし。下のボタンで取得できます。</source>
        <translation>No models installed. Pull one with the button below.</translation>
    </message>
    <message>
        <source>相談実行時、未取得のモデルは自動でダウンロードされます(進捗は画面上部に表示)。</source>
        <translation>A model that is not installed is downloaded automatically when you chat (progress shows at the top of the window).</translation>
    </message>
    <message>
        <source>ローカルモデル(文字起こし: Whisper)</source>
        <translation>Local models (transcription: Whisper)</translation>
    </message>
    <message>
        <source>オンデバイス推論用モデル。未導入のものは使用時にも自動取得されます。</source>
        <translation>Models for on-device transcription. A model that is not installed is also fetched when it is used.</translation>
    </message>
    <message>
        <source>ローカルモデル(汎用AI)</source>
        <translation>Local models (general AI)</translation>
    </message>
    <message>
        <source>相談・サジェスト・補正で使えるローカル汎用LLM。役割のバックエンドで「ローカルモデル」を選ぶと使用されます。</source>
        <translation>Local general-purpose LLMs for chat, suggestions and correction. They are used when a role’s backend is “Local model”.</translation>
    </message>
    <message>
        <source>このビルドにはローカルモデルの実行環境が含まれていないため、取得したモデルでは応答できません。この環境では Ollama(OpenAI 互換)かクラウド API をお使いください。</source>
        <translation>This build has no local model runtime, so downloaded models cannot answer. Here, use Ollama (OpenAI-compatible) or a cloud API.</translation>
    </message>
    <message>
        <source>この環境にはオンデバイスの言語モデルがありません</source>
        <translation>this system has no on-device language model</translation>
    </message>
    <message>
        <source>利用可能</source>
        <translation>Available</translation>
    </message>
    <message>
        <source>Ollama 起動中</source>
        <translation>Ollama is running</translation>
    </message>
    <message>
        <source>Ollama 未検出</source>
        <translation>Ollama not found</translation>
    </message>
    <message>
        <source>「%1」を取得</source>
        <translation>Pull “%1”</translation>
    </message>
    <message>
        <source>取得中: %1 — %2</source>
        <translation>Pulling: %1 — %2</translation>
    </message>
    <message>
        <source>録音中は使用中のモデルを削除できません</source>
        <translation>The model in use cannot be deleted while recording</translation>
    </message>
    <message>
        <source>導入済み</source>
        <translation>Installed</translation>
    </message>
    <message>
        <source>再開</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>モデルデータを削除</source>
        <translation>Delete model data</translation>
    </message>
    <message>
        <source>取得</source>
        <translation>Get</translation>
    </message>
    <message>
        <source>読み込み中…</source>
        <translation>Loading…</translation>
    </message>
    <message>
        <source>未完了(%1)</source>
        <translation>Incomplete (%1)</translation>
    </message>
    <message>
        <source>モデルデータを削除しますか?</source>
        <translation>Delete the model data?</translation>
    </message>
    <message>
        <source>「%1」のモデルデータ(%2)を削除します。必要になれば再取得できます。</source>
        <translation>The model data of “%1” (%2) will be deleted. You can download it again when needed.</translation>
    </message>
    <message>
        <source>ステップ</source>
        <translation>Steps</translation>
    </message>
    <message>
        <source>Tovra AI へようこそ</source>
        <translation>Welcome to Tovra AI</translation>
    </message>
    <message>
        <source>立ち上げておくだけ。Web 会議の相手の声も、目の前の議論も、ちょっとした立ち話も——すべて自動で文字に起こして整理します。録音ボタンは要りません。</source>
        <translation>Just keep it running. The voices in your web meetings, the discussion in front of you, a quick chat in the hallway — all transcribed and organised automatically. No record button needed.</translation>
    </message>
    <message>
        <source>文脈つきの文字起こし &amp; AI 相談</source>
        <translation>Transcripts with context &amp; AI chat</translation>
    </message>
    <message>
        <source>「ここまでの要点は?」「ToDo を抜き出して」を会話の文脈ごと AI に相談・要約。</source>
        <translation>Ask the AI “What are the key points so far?” or “List the to-dos” with the whole conversation as context.</translation>
    </message>
    <message>
        <source>いまの会話に関連する情報を提案</source>
        <translation>Suggestions for the conversation at hand</translation>
    </message>
    <message>
        <source>話している内容を読み取り、関連する参考リンクを会話の横にそっと。</source>
        <translation>It follows what is being said and quietly places related links beside the conversation.</translation>
    </message>
    <message>
        <source>カレンダー連携で過去の関連会議まで地続きに</source>
        <translation>Linked to your calendar and to related past meetings</translation>
    </message>
    <message>
        <source>予定ごとに自動で仕分け。同じテーマの過去ログも踏まえて回答。</source>
        <translation>Sorted by event automatically; answers draw on past logs of the same topic.</translation>
    </message>
    <message>
        <source>マイクとシステム音声を確認</source>
        <translation>Check the microphone and system audio</translation>
    </message>
    <message>
        <source>許可済み</source>
        <translation>Granted</translation>
    </message>
    <message>
        <source>許可</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>あなたの声を録音</source>
        <translation>Records your voice</translation>
    </message>
    <message>
        <source>音声認識(文字起こし)</source>
        <translation>Speech recognition (transcription)</translation>
    </message>
    <message>
        <source>相手の声(システム音声)を、サウンドサーバの出力のモニターから取り込みます。</source>
        <translation>Records the other side’s voices (the system audio) from the monitor of the sound server’s output.</translation>
    </message>
    <message>
        <source>取り込めないときは、サウンドサーバ(PulseAudio または PipeWire)が動いていて、出力のモニターソース(名前が「.monitor」で終わるソース)があるかを確認してください。サウンドの設定で出力装置を選ぶと現れます。</source>
        <translation>If it cannot be recorded, check that the sound server (PulseAudio or PipeWire) is running and has a monitor source of its output (a source whose name ends in “.monitor”). It appears once an output device is chosen in the sound settings.</translation>
    </message>
    <message>
        <source>文字起こしはこのパソコンの中で行います。AI(相談・補正・サジェスト)は Ollama かクラウド AI が処理します。どれを使うかは「設定 &gt; AI モデル」で変更できます。</source>
        <translation>Transcription runs on this computer. AI (chat, correction, suggestions) is done by Ollama or a cloud AI; you can choose which under Settings &gt; AI models.</translation>
    </message>
    <message>
        <source>ご利用の前に</source>
        <translation>Before you start</translation>
    </message>
    <message>
        <source>利用規約</source>
        <translation>I agree to the Terms of Use </translation>
    </message>
    <message>
        <source>に同意します</source>
        <translation>.</translation>
    </message>
    <message>
        <source>(規約)</source>
        <translation>(terms)</translation>
    </message>
    <message>
        <source>プライバシーポリシー</source>
        <translation>Privacy Policy</translation>
    </message>
    <message>
        <source>参加者の同意を得たうえで録音します</source>
        <translation>I record only with the participants’ consent</translation>
    </message>
    <message>
        <source>会話・文字起こしのデータは端末内に保存され、既定では外部に送信しません。AI 相談や関連情報の検索を使うと、その内容が選択中の AI プロバイダや検索先に送信されます。</source>
        <translation>Conversations and transcripts are stored on this device and are not sent anywhere by default. When you use the AI chat or the related-information search, their content is sent to the chosen AI provider or search service.</translation>
    </message>
    <message>
        <source>AI モデルのセットアップ</source>
        <translation>Setting up the AI model</translation>
    </message>
    <message>
        <source>相談・補正・サジェストには、このパソコンの中で動く Ollama のローカル AI を使います。会話の内容が AI のために外部へ送信されることはありません。</source>
        <translation>Chat, correction and suggestions use a local AI running in Ollama on this computer. Your conversations are not sent anywhere for the AI.</translation>
    </message>
    <message>
        <source>Ollama で動くオープンモデル</source>
        <translation>An open model that runs in Ollama</translation>
    </message>
    <message>
        <source>Ollama が起動していません。https://ollama.com から入手してインストールし、「ollama serve」で起動してから「再確認」を押してください。設定は変更していません。</source>
        <translation>Ollama is not running. Get it from https://ollama.com, install it, start it with “ollama serve”, then press “Check again”. No settings were changed.</translation>
    </message>
    <message>
        <source>ダウンロード</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>取得の完了を待つ必要はありません。取得が終わると相談・補正・サジェストで使われます。モデルは「設定 &gt; AI モデル」でいつでも変更できます。</source>
        <translation>No need to wait for the download. Once it is done, chat, correction and suggestions use it. You can change the model at any time under Settings &gt; AI models.</translation>
    </message>
    <message>
        <source>このパソコンのメモリ構成では、ローカル AI を既定にしません。AI 機能を使うには「設定 &gt; AI モデル」で Ollama(OpenAI 互換)かクラウド AI(API キー)を選んでください。</source>
        <translation>With this computer’s memory, the local AI is not made the default. To use the AI features, choose Ollama (OpenAI-compatible) or a cloud AI (API key) under Settings &gt; AI models.</translation>
    </message>
    <message>
        <source>より高品質な応答が必要な場合は、あとから「設定 &gt; AI モデル」でクラウド AI(API キー)も選べます。</source>
        <translation>For higher-quality answers you can also choose a cloud AI (API key) later under Settings &gt; AI models.</translation>
    </message>
    <message>
        <source>準備ができました</source>
        <translation>You’re all set</translation>
    </message>
    <message>
        <source>カレンダー連携(任意)</source>
        <translation>Calendar link (optional)</translation>
    </message>
    <message>
        <source>Google カレンダーと連携すると、予定ごとに会議を自動で区切って記録します。あとで「設定 &gt; カレンダー」からでも設定できます。</source>
        <translation>Link Google Calendar to split and record meetings by event automatically. You can also set this up later under Settings &gt; Calendar.</translation>
    </message>
    <message>
        <source>Google カレンダーと連携</source>
        <translation>Link Google Calendar</translation>
    </message>
    <message>
        <source>戻る</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>あとで</source>
        <translation>Later</translation>
    </message>
    <message>
        <source>録音を始める</source>
        <translation>Start recording</translation>
    </message>
    <message>
        <source>Ollama を確認中…</source>
        <translation>Checking Ollama…</translation>
    </message>
    <message>
        <source>連携しました。</source>
        <translation>Linked.</translation>
    </message>
    <message>
        <source>キーリングに保存できませんでした。キーは保存されていません(キーリングが使えるか確認してください)。</source>
        <translation>The keyring did not accept the key, so it is not saved. Check that the keyring is running and unlocked.</translation>
    </message>
    <message>
        <source>履歴を検索(件名・参加者・本文)</source>
        <translation>Search history (title, attendees, text)</translation>
    </message>
    <message numerus="yes">
        <source>%n 件一致</source>
        <translation>
            <numerusform>%n match</numerusform>
            <numerusform>%n matches</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 · %2名</source>
        <translation>%1 · %2 people</translation>
    </message>
    <message>
        <source>この時間帯の予定</source>
        <translation>Events around this time</translation>
    </message>
    <message>
        <source>読み込み中</source>
        <translation>Loading</translation>
    </message>
    <message>
        <source>再取得</source>
        <translation>Reload</translation>
    </message>
    <message>
        <source>この時間帯に予定が見つかりませんでした。</source>
        <translation>No events were found around this time.</translation>
    </message>
    <message>
        <source>予定リンクを解除</source>
        <translation>Unlink the event</translation>
    </message>
    <message>
        <source>件名</source>
        <translation>Title</translation>
    </message>
    <message>
        <source>予定を変更</source>
        <translation>Change event</translation>
    </message>
    <message>
        <source>この時間帯の予定から選び直す</source>
        <translation>Choose again from the events around this time</translation>
    </message>
    <message>
        <source>Google カレンダー未連携(設定 &gt; カレンダー)</source>
        <translation>Google Calendar is not linked (Settings &gt; Calendar)</translation>
    </message>
    <message>
        <source>直前にまとめる</source>
        <translation>Merge into previous</translation>
    </message>
    <message>
        <source>分割された同じ会議を、直前の履歴に統合します</source>
        <translation>Merges a meeting that was split into the session just before it</translation>
    </message>
    <message>
        <source>Markdown</source>
        <translation>Markdown</translation>
    </message>
    <message>
        <source>この履歴(音声含む)を削除</source>
        <translation>Delete this session (including its audio)</translation>
    </message>
    <message>
        <source>この履歴について質問・要約を依頼…</source>
        <translation>Ask about this session or request a summary…</translation>
    </message>
    <message>
        <source>話者名を保存できませんでした(履歴ファイルを読み書きできません)</source>
        <translation>The speaker name could not be saved (the session file cannot be read or written)</translation>
    </message>
    <message>
        <source>タイトルを保存できませんでした(履歴ファイル %1 を読み書きできません)</source>
        <translation>The title could not be saved (the session file %1 cannot be read or written)</translation>
    </message>
    <message>
        <source>予定のリンクを保存できませんでした(履歴ファイル %1 を読み書きできません)</source>
        <translation>The event link could not be saved (the session file %1 cannot be read or written)</translation>
    </message>
    <message>
        <source>直前の履歴にまとめますか?</source>
        <translation>Merge into the previous session?</translation>
    </message>
    <message>
        <source>統合先: 「%1」(%2)

この履歴の文字起こし・AI 相談・関連情報を統合先の末尾に統合し、この履歴は削除します(音声は統合先のものを使用)。</source>
        <translation>Target: “%1” (%2)

The transcript, AI chat and related information of this session are appended to the target, and this session is deleted (the target&apos;s audio is kept).</translation>
    </message>
    <message>
        <source>「%1」にまとめる</source>
        <translation>Merge into “%1”</translation>
    </message>
    <message>
        <source>Google カレンダーが設定されていません</source>
        <translation>Google Calendar is not set up</translation>
    </message>
    <message>
        <source>予定を取得できませんでした: %1</source>
        <translation>Could not fetch events: %1</translation>
    </message>
    <message>
        <source>%1: ON(クリックでOFF)</source>
        <translation>%1: ON (click to turn OFF)</translation>
    </message>
    <message>
        <source>%1: OFF(クリックでON)</source>
        <translation>%1: OFF (click to turn ON)</translation>
    </message>
    <message>
        <source>この文字起こしについて質問・要約を依頼…</source>
        <translation>Ask about this transcript or request a summary…</translation>
    </message>
    <message>
        <source>自動追従</source>
        <translation>Auto-follow</translation>
    </message>
    <message>
        <source>ここまでを履歴に保存</source>
        <translation>Save to history so far</translation>
    </message>
    <message>
        <source>ここまでを履歴に保存して、録音を続けたまま新しいセッションを開始します</source>
        <translation>Saves the session so far to history and starts a new session while recording continues</translation>
    </message>
    <message>
        <source>書き出し</source>
        <translation>Export</translation>
    </message>
    <message>
        <source>Markdown 書き出し</source>
        <translation>Export as Markdown</translation>
    </message>
    <message>
        <source>クリア</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>現在のセッションを履歴化せずに破棄してまっさらにする(録音は継続)</source>
        <translation>Discards the current session without saving it to history (recording continues)</translation>
    </message>
    <message>
        <source>補正中</source>
        <translation>Correcting</translation>
    </message>
    <message>
        <source>画面収録を許可</source>
        <translation>Allow screen recording</translation>
    </message>
    <message>
        <source>マイクを許可</source>
        <translation>Allow microphone</translation>
    </message>
    <message>
        <source>Linux に画面収録の許可はありません。サウンドサーバー(PulseAudio / PipeWire)が動いていて、既定の出力のモニターソースがあるか確認してください。</source>
        <translation>Linux has no screen-recording permission. Check that the sound server (PulseAudio / PipeWire) is running and that the default output has a monitor source.</translation>
    </message>
    <message>
        <source>Linux にマイクの許可画面はありません。サウンドサーバーに既定の入力(マイク)があり、ミュートされていないか確認してください。</source>
        <translation>Linux has no microphone permission screen. Check that the sound server has a default input (microphone) and that it is not muted.</translation>
    </message>
    <message>
        <source>現在のセッションをクリアしますか?</source>
        <translation>Clear the current session?</translation>
    </message>
    <message>
        <source>現在の文字起こし・AI 相談・サジェスト・録音中の音声を破棄します。履歴には保存されません。録音は続行します。</source>
        <translation>The current transcript, AI chat, suggestions and the audio being recorded are discarded. Nothing is saved to history. Recording continues.</translation>
    </message>
    <message>
        <source>クリア(履歴に残さず破棄)</source>
        <translation>Clear (discard without saving)</translation>
    </message>
    <message>
        <source>AI 文脈補正</source>
        <translation>AI context correction</translation>
    </message>
    <message>
        <source>関連情報の生成と表示</source>
        <translation>Related information</translation>
    </message>
    <message>
        <source>新しい文字起こしに合わせて最下部へ自動スクロール(クリックでOFF)</source>
        <translation>Scrolls to the bottom as new lines arrive (click to turn OFF)</translation>
    </message>
    <message>
        <source>自動スクロール停止中(クリックで最下部へ移動して再開)</source>
        <translation>Auto-scroll stopped (click to jump to the bottom and resume)</translation>
    </message>
    <message>
        <source>予定を選択</source>
        <translation>Choose an event</translation>
    </message>
    <message>
        <source>（他%1件）</source>
        <translation> (+%1 more)</translation>
    </message>
    <message>
        <source>%1  %2</source>
        <translation>%1  %2</translation>
    </message>
    <message>
        <source>関連理由: %1(スコア %2)</source>
        <translation>Related because: %1 (score %2)</translation>
    </message>
    <message>
        <source>%1 · %2</source>
        <translation>%1 · %2</translation>
    </message>
    <message>
        <source>要約準備中…</source>
        <translation>Preparing summaries…</translation>
    </message>
    <message>
        <source>Markdown テキスト</source>
        <translation>Markdown text</translation>
    </message>
    <message>
        <source>書き出しに失敗しました: %1</source>
        <translation>Export failed: %1</translation>
    </message>
    <message>
        <source>書き出しました: %1</source>
        <translation>Exported: %1</translation>
    </message>
    <message>
        <source>話者名を変更</source>
        <translation>Rename speaker</translation>
    </message>
    <message>
        <source>既定に戻す</source>
        <translation>Reset to default</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>保存 (Ctrl+Return)</source>
        <translation>Save (Ctrl+Return)</translation>
    </message>
    <message>
        <source>シンボリックリンクは読み込みません</source>
        <translation>symbolic links are not read</translation>
    </message>
    <message>
        <source>通常のファイルではありません</source>
        <translation>not a regular file</translation>
    </message>
    <message>
        <source>ファイルが大きすぎます</source>
        <translation>the file is too large</translation>
    </message>
    <message>
        <source>内容が壊れています</source>
        <translation>its contents are damaged</translation>
    </message>
    <message>
        <source>読み取れません(%1)</source>
        <translation>it cannot be read: %1</translation>
    </message>
    <message>
        <source>設定ファイルを読み込めなかったため、既定の設定で起動しました(%1)。元のファイルは次の場所に残してあります: %2</source>
        <translation>The settings file could not be read (%1), so the app started with the default settings. The original file was kept at: %2</translation>
    </message>
    <message>
        <source>設定ファイルを読み込めなかったため、既定の設定で起動しました(%1)。%2 はそのまま残してあります。通常のファイルに戻すまで、設定の変更は保存されません。</source>
        <translation>The settings file could not be read (%1), so the app started with the default settings. %2 was left as it is; until it is a regular file again, changes to the settings are not saved.</translation>
    </message>
    <message>
        <source>この録音は再生できません</source>
        <translation>This recording cannot be played</translation>
    </message>
    <message>
        <source>ライブセッションを自動保存できませんでした(ディスクの空きを確認してください)</source>
        <translation>Could not autosave the live session (check the free disk space)</translation>
    </message>
    <message>
        <source>録音ファイルに書き込めません。録音は保存されていません: %1</source>
        <translation>Cannot write the recording file; the recording is not being kept: %1</translation>
    </message>
    <message>
        <source>終了前にライブセッションを保存できませんでした</source>
        <translation>Could not save the live session before quitting</translation>
    </message>
    <message>
        <source>%1 の API キーかモデルが設定されていません</source>
        <translation>%1 has no API key or no model set</translation>
    </message>
    <message>
        <source>%1 の接続先(base URL)かモデルが設定されていません</source>
        <translation>%1 has no server address (base URL) or no model set</translation>
    </message>
    <message>
        <source>AI 補正は動いていません: %1 — 設定 → AI モデル → 役割ごとのモデル の「補正」で、この環境で動くバックエンドを選ぶか、その API キーや接続先を設定してください。</source>
        <translation>AI correction is not running: %1 — in Settings → AI models → Model for each role, choose a backend that works here for “Correction”, or set up its API key or address.</translation>
    </message>
    <message>
        <source>関連情報(Web サジェスト)は動いていません: %1 — 設定 → AI モデル → 役割ごとのモデル の「サジェスト」で、この環境で動くバックエンドを選ぶか、その API キーや接続先を設定してください。</source>
        <translation>Related links (web suggestions) are not running: %1 — in Settings → AI models → Model for each role, choose a backend that works here for “Suggestions”, or set up its API key or address.</translation>
    </message>
    <message>
        <source>保存中…</source>
        <translation>Saving…</translation>
    </message>
    <message numerus="yes">
        <source>%n行</source>
        <translation>
            <numerusform>%n line</numerusform>
            <numerusform>%n lines</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source> · 相談%n</source>
        <translation>
            <numerusform> · %n chat message</numerusform>
            <numerusform> · %n chat messages</numerusform>
        </translation>
    </message>
    <message>
        <source>予定リンクなし</source>
        <translation>No linked event</translation>
    </message>
    <message numerus="yes">
        <source>%n 行</source>
        <translation>
            <numerusform>%n line</numerusform>
            <numerusform>%n lines</numerusform>
        </translation>
    </message>
    <message>
        <source>ほかの依頼</source>
        <translation>More requests</translation>
    </message>
    <message>
        <source>%1 の音声モデルがありません。「%2」で %3 を選んでください。</source>
        <translation>No speech model for %1: choose %3 under “%2”.</translation>
    </message>
    <message>
        <source>%1 — 音声モデルなし</source>
        <translation>%1 — no speech model</translation>
    </message>
    <message>
        <source>このシステムにはこの言語の音声モデルがありません</source>
        <translation>This system has no speech model for this language</translation>
    </message>
    <message>
        <source>トレイアイコンのメニュー「アップデートを確認…」からいつでも手動確認できます。</source>
        <translation>You can check by hand at any time with “Check for updates…” in the tray icon’s menu.</translation>
    </message>
    <message>
        <source>このシステムには文字起こしの音声モデルがありません。</source>
        <translation>This system has no speech model to transcribe with.</translation>
    </message>
    <message>
        <source>%1 の音声モデルがこのシステムにないため、文字起こしできません。文字起こしできる言語: %2</source>
        <translation>This system has no speech model for %1, so it cannot be transcribed. Languages it can transcribe: %2</translation>
    </message>
    <message>
        <source>取得できません: %1</source>
        <translation>Cannot be downloaded: %1</translation>
    </message>
    <message>
        <source>利用規約とプライバシーポリシーに同意します</source>
        <translation>I agree to the Terms of Use and the Privacy Policy</translation>
    </message>
    <message>
        <source>このパソコンの中で文字起こしします</source>
        <translation>Transcribed on this computer</translation>
    </message>
    <message>
        <source>このパソコンの中で文字起こしします。文字起こしできる言語: %1</source>
        <translation>Transcribed on this computer. Languages it can transcribe: %1</translation>
    </message>
    <message>
        <source>文字起こしの音声モデルがありません。pocketsphinx-en-us パッケージで英語の音声モデルが入ります。</source>
        <translation>There is no speech model to transcribe with. The pocketsphinx-en-us package installs the English one.</translation>
    </message>
    <message>
        <source>%1 の音声モデルがないため、このままでは文字起こしできません。</source>
        <translation>There is no speech model for %1, so nothing can be transcribed as it is.</translation>
    </message>
    <message>
        <source>%1 に切り替え</source>
        <translation>Switch to %1</translation>
    </message>
    <message>
        <source>録音・文字起こしに必要なものはそろっています。</source>
        <translation>Everything recording and transcription need is in place.</translation>
    </message>
    <message>
        <source>録音・文字起こしに必要です。✔ のない項目は、その行のボタンで確認・変更してください。</source>
        <translation>Recording and transcription need these. For an item without a ✔, check or change it with the button in its row.</translation>
    </message>
    <message>
        <source>録音・文字起こしに必要です。✔ のない項目は、その行の説明に従って準備してください。</source>
        <translation>Recording and transcription need these. For an item without a ✔, prepare it as its row says.</translation>
    </message>
    <message>
        <source>OpenAI 互換サーバ — %1</source>
        <translation>OpenAI-compatible server — %1</translation>
    </message>
    <message>
        <source>(モデル未設定)</source>
        <translation>(no model set)</translation>
    </message>
    <message>
        <source>設定済みの OpenAI 互換サーバ(%1)が応答しています。設定は変更していません。</source>
        <translation>The OpenAI-compatible server you set up (%1) answers. No settings were changed.</translation>
    </message>
    <message>
        <source>このビルドは Google カレンダー連携に対応していないため、連携できません。連携は任意です。「あとで」か「録音を始める」でそのまま進めてください。</source>
        <translation>This build does not include the Google Calendar link, so it cannot link. The link is optional: go on with “Later” or “Start recording”.</translation>
    </message>
    <message>
        <source>クラウド API には全文(安全上限10万字)を、OpenAI 互換サーバ(Ollama 等)には2.4万字までを送ります。</source>
        <translation>Cloud APIs get the whole text (up to 100,000 characters for safety), an OpenAI-compatible server (Ollama and others) up to 24,000 characters.</translation>
    </message>
    <message>
        <source>新規の関連情報をトレイから自動でポップアップ表示</source>
        <translation>Pop up new related links from the tray automatically</translation>
    </message>
    <message>
        <source>オフにすると吹き出しは自動表示されません。トレイアイコンのメニュー「関連情報を表示」からはいつでも開けます。</source>
        <translation>When off, the bubble does not pop up by itself; “Show Related Links” in the tray icon’s menu opens it at any time.</translation>
    </message>
    <message>
        <source>この履歴のファイルを読み込めませんでした(%1)。ファイルはそのまま残してあります。</source>
        <translation>The file of this session could not be read (%1). The file has been left as it is.</translation>
    </message>
    <message>
        <source>%1 件の履歴ファイルは別のファイルと同じ履歴の写しです(同期ツールの競合コピーなど)。写しは一覧に出さず、読み書きもしません: %2(%3)</source>
        <translation>%1 session files are copies of a session another file holds (a sync tool’s conflicted copy, a restored backup). The copies are not listed, read or written: %2 (%3)</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「API キー」を確認してください(前後の空白や改行も)。</source>
        <translation>Check the “API key” in Settings → AI models → %1 (also for spaces or line breaks around it).</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「base URL」(多くのサーバーは末尾に /v1 が要ります)と「モデル」を確認してください。</source>
        <translation>Check the “base URL” (most servers need /v1 at its end) and the “Model” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「モデル」を確認してください。</source>
        <translation>Check the “Model” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「base URL」「モデル」「API キー」を確認してください。</source>
        <translation>Check the “base URL”, the “Model” and the “API key” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「モデル」と「API キー」を確認してください。</source>
        <translation>Check the “Model” and the “API key” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>HTTP の応答ではありません</source>
        <translation>not an HTTP answer</translation>
    </message>
    <message>
        <source>(サーバーからのメッセージなし)</source>
        <translation>(no message from the server)</translation>
    </message>
    <message>
        <source>%1 のサーバー %2 が要求を断りました(%3): %4</source>
        <translation>The %1 server %2 refused the request (%3): %4</translation>
    </message>
    <message>
        <source>この環境にはオンデバイスの言語モデルがありません。Ollama か API(OpenAI・Anthropic・Gemini)を選んでください</source>
        <translation>This system has no on-device language model. Choose Ollama or an API (OpenAI, Anthropic, Gemini)</translation>
    </message>
    <message>
        <source>利用不可(%1)</source>
        <translation>Not available (%1)</translation>
    </message>
    <message>
        <source>モデル「%1」を %2 の Ollama から取得できませんでした(HTTP %3%4)。Ollama が動いているか、モデル名と、「設定 &gt; AI モデル」の「OpenAI 互換 API / ローカル」の接続先を確認してください。</source>
        <translation>Could not download the model “%1” from the Ollama at %2 (HTTP %3%4). Check that Ollama is running, the model name, and the address under Settings &gt; AI models, “OpenAI-compatible API / local”.</translation>
    </message>
    <message>
        <source>Tovra AI のウィンドウを Wayland で表示できません: Qt の Wayland 用プラグインがなく、X11 のディスプレイもありません。%1 をインストールしてください。</source>
        <translation>Tovra AI cannot show its windows on Wayland: Qt&apos;s Wayland plugin is missing and there is no X11 display either. Install %1.</translation>
    </message>
    <message>
        <source>AI 補正に失敗しました(%1): %2</source>
        <translation>AI correction failed (%1): %2</translation>
    </message>
    <message>
        <source>関連情報(Web サジェスト)を取得できませんでした(%1): %2</source>
        <translation>Related information (web suggestions) could not be fetched (%1): %2</translation>
    </message>
    <message>
        <source>件名を作れませんでした。既定の名前で保存します(%1): %2</source>
        <translation>The title could not be made; the session is saved under its default name (%1): %2</translation>
    </message>
    <message>
        <source>要約を作れませんでした(%1): %2</source>
        <translation>The summary could not be made (%1): %2</translation>
    </message>
    <message>
        <source>設定 → AI モデル → 役割ごとのモデル の「%1」で、バックエンドとモデルを確認してください。</source>
        <translation>Check the backend and model of “%1” in Settings → AI models → Model for each role.</translation>
    </message>
    <message>
        <source>この履歴のファイルが見つかりません。ほかの場所で削除または移動されたようです(%1)。更新すると一覧から消えます。</source>
        <translation>The file of this session is not there: it seems to have been deleted or moved elsewhere (%1). Refreshing removes it from the list.</translation>
    </message>
    <message>
        <source>システムトレイ(通知領域)に常駐し、声を検知して自動でオン/オフします。トレイのアイコンのメニューの先頭の項目、アイコンの中クリック、またはウィンドウ下の ● で録音を開始・停止できます。</source>
        <translation>It stays in the system tray (the notification area) and turns itself on and off when it hears voices. Start or stop recording with the first item of the tray icon&apos;s menu, a middle click on the icon, or the ● at the bottom of the window.</translation>
    </message>
    <message>
        <source>このデスクトップにはシステムトレイがないため、ウィンドウから使います。声を検知して自動でオン/オフし、ウィンドウ下の ● で録音を開始・停止できます。ウィンドウを閉じると、終了するかどうかを確認します。</source>
        <translation>This desktop has no system tray, so Tovra AI is used from its window. It turns itself on and off when it hears voices, and the ● at the bottom of the window starts and stops recording. Closing the window asks whether to quit.</translation>
    </message>
    <message>
        <source>%1 のモデル</source>
        <translation>%1 model</translation>
    </message>
    <message>
        <source>%1 のモデルを候補から選ぶ</source>
        <translation>Choose a suggested %1 model</translation>
    </message>
    <message>
        <source>%1 の API キー</source>
        <translation>%1 API key</translation>
    </message>
    <message>
        <source>%1 の取得をキャンセル</source>
        <translation>Cancel getting %1</translation>
    </message>
    <message>
        <source>%1 の取得を再開</source>
        <translation>Resume getting %1</translation>
    </message>
    <message>
        <source>%1 のモデルデータを削除</source>
        <translation>Delete the model data of %1</translation>
    </message>
    <message>
        <source>%1 を取得</source>
        <translation>Get %1</translation>
    </message>
    <message>
        <source>関連の過去文脈を含めて質問</source>
        <translation>Ask with related past context</translation>
    </message>
    <message>
        <source>書き起こし上部のトピック表示</source>
        <translation>Topics above the transcript</translation>
    </message>
    <message>
        <source>Whisper サーバーなら文字起こしできます: %1</source>
        <translation>A Whisper server can transcribe it: %1</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「アドレス」を確認し、サーバーが起動しているか確かめてください。</source>
        <translation>Check the “Address” in Settings → AI models → %1 and make sure the server is running.</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「アドレス」(多くのサーバーは末尾に /v1 が要ります)と「モデル」を確認してください。</source>
        <translation>Check the “Address” (most servers need /v1 at the end) and the “Model” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>サーバーの受け付ける音声の大きさを確かめるか、設定 → 録音 の「ストリーミング窓長」を短くしてください。</source>
        <translation>Check how much audio the server accepts, or shorten the “Streaming window” in Settings → Recording.</translation>
    </message>
    <message>
        <source>設定 → AI モデル → %1 の「アドレス」「モデル」「API キー」を確認してください。</source>
        <translation>Check the “Address”, “Model” and “API key” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>%1 %2 が要求を断りました(HTTP %3): %4</source>
        <translation>The %1 %2 refused the request (HTTP %3): %4</translation>
    </message>
    <message>
        <source>%1 の答えは Whisper サーバーのものではありません。</source>
        <translation>The answer of %1 is not a Whisper server&apos;s.</translation>
    </message>
    <message>
        <source>%1 %2 に接続できません(%3)。</source>
        <translation>Cannot connect to the %1 %2 (%3).</translation>
    </message>
    <message>
        <source>%1 %2 が %3 秒以内に答えませんでした。</source>
        <translation>The %1 %2 did not answer within %3 s.</translation>
    </message>
    <message>
        <source>%1 %2 の答えが途中で切れました。</source>
        <translation>The answer of the %1 %2 broke off.</translation>
    </message>
    <message>
        <source>%1 %2 の答えが大きすぎます(上限 %3 MiB)。</source>
        <translation>The answer of the %1 %2 is too large (limit %3 MiB).</translation>
    </message>
    <message>
        <source>%1 %2 が別の場所へ転送しようとしたため(HTTP %3)、送るのをやめました。</source>
        <translation>The %1 %2 tried to redirect elsewhere (HTTP %3), so nothing was sent.</translation>
    </message>
    <message>
        <source>%1 のアドレスが未設定か、http(s) のアドレスではありません。設定 → AI モデル → %1 の「アドレス」を確認してください。</source>
        <translation>The address of the %1 is not set or not an http(s) address. Check the “Address” in Settings → AI models → %1.</translation>
    </message>
    <message>
        <source>Whisper サーバー</source>
        <translation>Whisper server</translation>
    </message>
    <message>
        <source>Whisper サーバーを使う設定です。モデルはサーバーにあり、ここで取得する必要はありません(サーバー側で用意してください)。</source>
        <translation>A Whisper server is set: the models live on the server and need no download here (prepare them on the server).</translation>
    </message>
    <message>
        <source>whisper.cpp の「whisper-server -m &lt;モデル&gt;」か faster-whisper のサーバーを起動し、設定 → AI モデル → Whisper サーバー にそのアドレスを入れて、ライブ書き起こしを Whisper にしてください。</source>
        <translation>Start whisper.cpp&apos;s “whisper-server -m &lt;model&gt;” or a faster-whisper server, enter its address in Settings → AI models → Whisper server, and set live transcription to Whisper.</translation>
    </message>
    <message>
        <source>%1 %2 が文字起こしに失敗しました: %3</source>
        <translation>The %1 %2 could not transcribe: %3</translation>
    </message>
    <message>
        <source>%1 を確認できませんでした。</source>
        <translation>Could not check the %1.</translation>
    </message>
    <message>
        <source>音声が長すぎて %1に送れません(%2 秒、上限 %3 MiB)。</source>
        <translation>The audio is too long to send to the %1 (%2 s, limit %3 MiB).</translation>
    </message>
    <message>
        <source>なし</source>
        <translation>none</translation>
    </message>
    <message>
        <source>(未設定)</source>
        <translation>(not set)</translation>
    </message>
    <message>
        <source>%1 %2 にモデル「%3」がありません(あるモデル: %4)。</source>
        <translation>The %1 %2 has no model “%3” (its models: %4).</translation>
    </message>
    <message>
        <source>%1 のアドレス</source>
        <translation>Address of the %1</translation>
    </message>
    <message>
        <source>アドレス</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>サーバーのモデル</source>
        <translation>Server&apos;s models</translation>
    </message>
    <message>
        <source>再確認(%1)</source>
        <translation>Check again (%1)</translation>
    </message>
    <message>
        <source>Whisper で文字起こしするサーバーです(例: whisper.cpp の `whisper-server -m &lt;モデル&gt;` や faster-whisper のサーバー、LocalAI、OpenAI の API)。空なら Whisper は使えません。</source>
        <translation>The server that transcribes with Whisper (for example whisper.cpp&apos;s `whisper-server -m &lt;model&gt;`, a faster-whisper server, LocalAI or OpenAI&apos;s API). Empty: Whisper cannot be used.</translation>
    </message>
    <message>
        <source>このビルドには Whisper の実行環境が含まれていません。この環境では上の「Whisper サーバー」で書き起こします。</source>
        <translation>This build has no Whisper runtime of its own. Here Whisper transcribes through the “Whisper server” above.</translation>
    </message>
    <message>
        <source>Whisper サーバー未設定</source>
        <translation>No Whisper server set</translation>
    </message>
    <message>
        <source>Whisper サーバー起動中</source>
        <translation>Whisper server is running</translation>
    </message>
    <message>
        <source>Whisper サーバー未検出</source>
        <translation>Whisper server not found</translation>
    </message>
    <message>
        <source>Whisper サーバー(%1)で文字起こしします</source>
        <translation>Transcribed by the Whisper server (%1)</translation>
    </message>
</context>
</TS>
