/*
 * Holds the interface wording as compile-time constants, so there is no state to set up and no
 * order of calls to keep. A caller hands a pair to the one-argument `tr`, which passes both
 * wordings on to the two-argument `tr` and returns its result as a string. The constants in
 * `texts` are views of string literals, and the pairs among them are gathered a second time in one
 * array, so that code can walk them without naming each. Adding a pair therefore means two edits,
 * its definition and its entry in that array.
 */
#pragma once
// Every text pair the panel and the tray menu show, in one place: drawing code picks the
// member with `tr`, and the font atlas is seeded with the characters of both members.
#include <array>
#include <string>
#include <string_view>

#include "ui/language.h"

namespace bf {

// Both members are views and own nothing. Literals live as long as the program, but a pair built
// from a temporary string would dangle. The order of the members matters because the pairs are
// initialized by position: swapping the two wordings still compiles. Sizes count bytes, not
// characters: in UTF-8 "刷新" has size 6, though it shows two characters.
struct TextPair {
  std::string_view zh;
  std::string_view en;
};

// Not recursive: the call inside has two arguments and so picks the other overload. The result is
// a string of its own, so a pointer or view taken from an unnamed result is valid only until the
// end of that full expression.
inline std::string tr(const TextPair& pair) {
  return tr(pair.zh, pair.en);
}

namespace texts {
// `inline` gives every source file that includes this header the same object, and `constexpr` lets
// ALL_PAIRS copy the pairs at compile time.
inline constexpr TextPair TITLE{"跨平台快传", "cross-device transfer"};
inline constexpr TextPair SEARCHING{"正在搜索附近设备", "Searching for nearby devices"};
// The number goes between this text and the next, and the spaces belong to the texts: with 2 they
// give "Connected to 2 device(s)" and "已连接 2 台设备". Trimming either one would run the number into
// the words.
inline constexpr TextPair CONNECTED_COUNT_BEFORE{"已连接 ", "Connected to "};
inline constexpr TextPair CONNECTED_COUNT_AFTER{" 台设备", " device(s)"};
inline constexpr TextPair REFRESH{"刷新", "Refresh"};
inline constexpr TextPair CLOSE_PANEL{"关闭面板", "Close panel"};
inline constexpr TextPair STATUS_NEARBY{"附近设备", "Nearby"};
inline constexpr TextPair STATUS_CONNECTING{"连接中", "Connecting"};
inline constexpr TextPair STATUS_CONNECTED{"已连接", "Connected"};
// The Chinese is the same as in STATUS_NEARBY but the English differs, so the two pairs can't be
// merged.
inline constexpr TextPair NEARBY_DEVICES{"附近设备", "Nearby Devices"};
inline constexpr TextPair NO_DEVICES{"未发现设备", "No devices found"};
inline constexpr TextPair CHOOSE_FILES{"选择文件…", "Choose Files…"};
inline constexpr TextPair NO_FILE_CHOOSER{
    "没有可用的文件选择窗口：请安装 xdg-desktop-portal-gtk 或 zenity",
    "No file chooser found: install xdg-desktop-portal-gtk or zenity"};
inline constexpr TextPair SEND_TEXT{"发送文字", "Send Text"};
inline constexpr TextPair ENTER_TEXT{"请输入", "Enter text"};
inline constexpr TextPair FILE_RECEIVED{"收到文件", "File Received"};
inline constexpr TextPair ACCEPT{"接收", "Accept"};
inline constexpr TextPair REJECT{"拒绝", "Reject"};
// The folder is written out as plain words in both languages, so moving received files elsewhere
// means changing this text as well.
inline constexpr TextPair SAVED_TO{"接收的文件将保存到“下载/Brackenfly”文件夹",
                                   "Received files are saved to Downloads/Brackenfly."};
inline constexpr TextPair TEXT_RECEIVED{"收到文字", "Text Received"};
inline constexpr TextPair COPIED{"已复制", "Copied"};
inline constexpr TextPair COPY{"复制", "Copy"};
inline constexpr TextPair TRANSFER_HISTORY{"传输记录", "Transfer History"};
inline constexpr TextPair NO_HISTORY{"暂无传输记录", "No transfer history"};
inline constexpr TextPair STATE_WAITING{"等待", "Waiting"};
inline constexpr TextPair STATE_TRANSFERRING{"传输中", "Transferring"};
inline constexpr TextPair STATE_DONE{"完成", "Done"};
inline constexpr TextPair STATE_FAILED{"失败", "Failed"};
inline constexpr TextPair OPEN{"打开", "Open"};
inline constexpr TextPair DELETE{"删除", "Delete"};
inline constexpr TextPair QUIT{"退出", "Quit"};
inline constexpr TextPair SETTINGS_TITLE{"通用", "General"};
inline constexpr TextPair DEVICE_NAME{"本机名称", "Device Name"};
inline constexpr TextPair RECEIVED_FOLDER{"接收文件夹", "Received Files Folder"};
inline constexpr TextPair LAUNCH_AT_LOGIN{"登录时启动", "Launch at Login"};
inline constexpr TextPair OK{"好", "OK"};
inline constexpr TextPair TRAY_TOGGLE{"打开/关闭面板", "Toggle Panel"};
inline constexpr TextPair TRAY_QUIT{"退出 Brackenfly", "Quit Brackenfly"};

inline constexpr TextPair OWN_ADDRESSES{"本机地址", "This Device's Addresses"};
inline constexpr TextPair CONNECT_TO_ADDRESS{"连接到地址", "Connect to Address"};
inline constexpr TextPair CONNECT{"连接", "Connect"};
// The 30 seconds are part of the wording, not taken from a constant; a change to the delay before
// this hint has to be repeated in both languages.
inline constexpr TextPair NOBODY_FOUND_HINT{
    "30 秒内未发现设备：网络可能阻止了多播，可在设置中输入对方的地址",
    "No device found for 30 s: the network may block multicast; type the other device's "
    "address in Settings"};

// A device's identity: its padlock's tooltip, its menu, the verify dialog and the settings.
inline constexpr TextPair ENCRYPTED{"已加密", "Encrypted"};
inline constexpr TextPair NOT_ENCRYPTED{"未加密", "Not encrypted"};
inline constexpr TextPair DOWNGRADED{"未加密（之前已加密）", "not encrypted (was before)"};
// This note, like IDENTITY_CHANGED_NOTE below, tells the user how the program behaves. The text
// enforces nothing, so it has to change together with that behavior.
inline constexpr TextPair DOWNGRADED_NOTE{
    "此设备之前以加密方式连接：在它重新加密之前，验证和自动接收均不生效",
    "It connected encrypted before: its verification and automatic accepting are off until it "
    "does again"};
inline constexpr TextPair IDENTITY_CHANGED{"身份已改变", "identity changed"};
inline constexpr TextPair IDENTITY_CHANGED_NOTE{
    "此设备出示了另一个密钥：在忘记它之前，不显示来自它的文件和文字",
    "It presented another key: nothing from it is shown until you forget it"};
inline constexpr TextPair VERIFIED{"已验证", "Verified"};
// The English ends in a space to part the label from what follows it; the Chinese uses the
// full-width colon, which brings its own spacing.
inline constexpr TextPair CODE{"验证码：", "Code: "};
inline constexpr TextPair FINGERPRINT{"指纹：", "Fingerprint:"};
inline constexpr TextPair VERIFY{"验证…", "Verify…"};
inline constexpr TextPair FORGET{"忘记此设备", "Forget"};
inline constexpr TextPair VERIFY_TITLE{"验证设备", "Verify Device"};
// The device's name goes between the two.
inline constexpr TextPair COMPARE_BEFORE{"请将此代码与“",
                                         "Compare this code with the one shown on "};
// In Chinese the name stands inside quotation marks that COMPARE_BEFORE opens and this text
// closes, so the two must be edited together. With the name Desk they read "请将此代码与“Desk”上显示的代码比较".
inline constexpr TextPair COMPARE_AFTER{"”上显示的代码比较", ""};
inline constexpr TextPair CODES_MATCH{"代码一致", "Codes match"};
inline constexpr TextPair CANCEL{"取消", "Cancel"};
inline constexpr TextPair ONLY_ENCRYPTED{"仅允许加密设备", "Only encrypted devices"};
inline constexpr TextPair VERIFIED_DEVICES{"已验证的设备", "Verified Devices"};
inline constexpr TextPair NO_VERIFIED_DEVICES{"暂无已验证的设备", "No verified devices"};
inline constexpr TextPair AUTO_ACCEPT{"自动接收文件", "Accept files automatically"};

// Status texts the panel itself sets; like the engine's, they are Chinese only.
inline constexpr std::string_view OPEN_MISSING = "文件位置不存在或已失效";
// A plain view rather than a pair, so it can't go through the one-argument `tr` or into ALL_PAIRS,
// and a walk over that array doesn't meet its characters.
inline constexpr std::string_view OPEN_NO_APP = "没有可打开此文件的应用";
// Tells the user the form to type, host and port joined by a colon, followed by an example.
inline constexpr std::string_view BAD_ADDRESS = "地址应为 主机:端口，例如 192.168.1.20:53317";

// The panel's symbols, drawn from the symbol font where the Chinese face lacks them.
inline constexpr std::string_view SYMBOLS = "⇅↻✕⚙●▾↑↓✓";

// The element type and the length are deduced from the list, so no count needs updating, but every
// entry must be a TextPair. Nothing checks that the list is complete: a pair left out still
// compiles and can still be shown, yet whatever walks this array, such as the seeding of the font
// atlas, would miss characters that occur only in it.
inline constexpr std::array ALL_PAIRS{TITLE,
                                      SEARCHING,
                                      CONNECTED_COUNT_BEFORE,
                                      CONNECTED_COUNT_AFTER,
                                      REFRESH,
                                      CLOSE_PANEL,
                                      STATUS_NEARBY,
                                      STATUS_CONNECTING,
                                      STATUS_CONNECTED,
                                      NEARBY_DEVICES,
                                      NO_DEVICES,
                                      CHOOSE_FILES,
                                      NO_FILE_CHOOSER,
                                      SEND_TEXT,
                                      ENTER_TEXT,
                                      FILE_RECEIVED,
                                      ACCEPT,
                                      REJECT,
                                      SAVED_TO,
                                      TEXT_RECEIVED,
                                      COPIED,
                                      COPY,
                                      TRANSFER_HISTORY,
                                      NO_HISTORY,
                                      STATE_WAITING,
                                      STATE_TRANSFERRING,
                                      STATE_DONE,
                                      STATE_FAILED,
                                      OPEN,
                                      DELETE,
                                      QUIT,
                                      SETTINGS_TITLE,
                                      DEVICE_NAME,
                                      RECEIVED_FOLDER,
                                      LAUNCH_AT_LOGIN,
                                      OK,
                                      TRAY_TOGGLE,
                                      TRAY_QUIT,
                                      OWN_ADDRESSES,
                                      CONNECT_TO_ADDRESS,
                                      CONNECT,
                                      NOBODY_FOUND_HINT,
                                      ENCRYPTED,
                                      NOT_ENCRYPTED,
                                      DOWNGRADED,
                                      DOWNGRADED_NOTE,
                                      IDENTITY_CHANGED,
                                      IDENTITY_CHANGED_NOTE,
                                      VERIFIED,
                                      CODE,
                                      FINGERPRINT,
                                      VERIFY,
                                      FORGET,
                                      VERIFY_TITLE,
                                      COMPARE_BEFORE,
                                      COMPARE_AFTER,
                                      CODES_MATCH,
                                      CANCEL,
                                      ONLY_ENCRYPTED,
                                      VERIFIED_DEVICES,
                                      NO_VERIFIED_DEVICES,
                                      AUTO_ACCEPT};
}  // namespace texts

}  // namespace bf
