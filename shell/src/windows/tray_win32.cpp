// The notification-area icon (Shell_NotifyIconW) and its popup menu. The icon's callbacks come to
// the application's hidden tray window; the menu opens there on a left or a right click.

#include "murla/core/windows/utf16.hpp"
#include "windows/backend.hpp"
#include <shellapi.h>
#include <windowsx.h>

namespace murla::shell {
namespace detail {
namespace {

// A menu shows "&" as the mark of the next letter's shortcut; the texts here are plain.
std::wstring menu_text(std::string_view text) {
  // Each ampersand is doubled so the menu shows it as a plain character and underlines no letter:
  // "Save & Quit" becomes "Save && Quit".
  std::wstring out;
  for (wchar_t c : windows::to_utf16(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// Undoes menu_text on text read back from a menu. A lone "&" is dropped and "&&" becomes one "&",
// so "Save && &Quit" reads "Save & Quit".
std::string plain_text(std::wstring_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'&') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == L'&') {
      out += L'&';
      ++i;
    }
  }
  return windows::to_utf8(out);
}

// The notification area keeps at most 127 UTF-16 units of a tooltip; a pair is never cut.
std::wstring tooltip_text(std::string_view text) {
  std::wstring wide = windows::to_utf16(text);
  constexpr std::size_t limit = 127;
  if (wide.size() > limit) {
    std::size_t cut = limit;
    // A high surrogate left as the last unit would lose its low half. If the 127th unit is a high
    // surrogate and the 128th is its low half, the cut moves back and 126 units remain.
    if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
    wide.resize(cut);
  }
  return wide;
}

// Only the owner window and uID identify an icon to the shell. Every other field starts zeroed,
// and callers set uFlags for what they add or change.
NOTIFYICONDATAW notify_data(const AppHandle::Impl& app, const TrayIcon::Impl& tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = app.tray_window;
  data.uID = tray.uid;
  return data;
}

// Adds the icon to the notification area (again, after Explorer restarted).
bool add_icon(const AppHandle::Impl& app, TrayIcon::Impl& tray) {
  NOTIFYICONDATAW data = notify_data(app, tray);
  // Once version 4 is set below, the standard tooltip shows only with NIF_SHOWTIP.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = WM_MURLA_TRAY;
  data.hIcon = tray.icon;
  // The copy stops one unit short of the buffer, and data was zeroed, so the tip stays terminated.
  wcsncpy(data.szTip, tray.tooltip.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  // Version 4 reports the menu key and the click's place with the event.
  NOTIFYICONDATAW version = notify_data(app, tray);
  version.uVersion = NOTIFYICON_VERSION_4;
  // If the shell refuses version 4, version4 stays false, and handle_tray_message and click use
  // the older message layout for this tray.
  tray.version4 = Shell_NotifyIconW(NIM_SETVERSION, &version) != FALSE;
  tray.added = true;
  return true;
}

// Linear search over this tray's items. It returns nullptr for a command that no item has, and
// callers treat that as no item.
std::shared_ptr<MenuItem::Impl> item_with_command(const TrayIcon::Impl& tray, UINT command) {
  for (const auto& item : tray.items) {
    if (item->command == command) return item;
  }
  return nullptr;
}

void open_menu(AppHandle::Impl& app, const std::shared_ptr<TrayIcon::Impl>& tray, POINT at) {
  // TrackPopupMenuEx runs its own message loop, so more tray messages can arrive while the menu is
  // up. menu_open keeps a second menu from opening, and gone keeps a destroyed tray from showing
  // one.
  if (tray->menu_open || tray->gone) return;
  tray->menu_open = true;
  // The menu closes on a click elsewhere only when its owner is in the foreground.
  SetForegroundWindow(app.tray_window);
  // Where menus drop right-aligned, the menu's right edge goes at the point. TPM_BOTTOMALIGN puts
  // the menu's bottom edge at the point, so it opens upward from the icon.
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // With TPM_RETURNCMD and TPM_NONOTIFY the chosen command id is returned instead of a WM_COMMAND
  // being sent; 0 means the menu closed without a choice.
  const UINT command = static_cast<UINT>(TrackPopupMenuEx(tray->menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                                                                          align | TPM_BOTTOMALIGN,
                                                          at.x, at.y, app.tray_window, nullptr));
  // Posting a message after tracking is the documented companion of SetForegroundWindow above. It
  // keeps the next menu of this icon behaving, and it must come after the loop.
  PostMessageW(app.tray_window, WM_NULL, 0, 0);
  tray->menu_open = false;
  // The tray may have been destroyed from inside the menu's loop, so gone is checked again before
  // the callback.
  if (command == 0 || tray->gone) return;
  auto item = item_with_command(*tray, command);
  // The callback gets the item's id, not its command number, and a fresh handle to the
  // application.
  if (item && tray->on_menu) tray->on_menu(AppHandle(app.shared_from_this()), item->id);
}

template <class F>
auto with_tray(const std::shared_ptr<TrayIcon::Impl>& tray, F&& f) -> std::invoke_result_t<F&, TrayIcon::Impl&> {
  // f runs on the loop thread. A destroyed tray answers with an error naming its id, so f never
  // reaches the released handles.
  return call_on_loop(tray->app.lock(), [&]() -> std::invoke_result_t<F&, TrayIcon::Impl&> {
    if (tray->gone) return std::unexpected(Error(fmt::format("the tray icon {} is gone", tray->id)));
    return f(*tray);
  });
}

template <class F>
auto with_item(const std::shared_ptr<MenuItem::Impl>& item, F&& f) -> std::invoke_result_t<F&, MenuItem::Impl&> {
  // There is no gone check here, unlike with_tray: an item outlives any tray it was in and answers
  // from its stored text and state once its menu is gone.
  return call_on_loop(item->app.lock(), [&]() -> std::invoke_result_t<F&, MenuItem::Impl&> { return f(*item); });
}

}  // namespace

Result<TrayIcon> create_tray_on_loop(const std::shared_ptr<AppHandle::Impl>& app, TrayDefinition definition) {
  // Every item is checked before anything is made, so a rejected definition leaves nothing to
  // release. Separators pass without a check.
  for (const auto& entry : definition.menu) {
    const auto* item = std::get_if<MenuItem>(&entry);
    if (!item) continue;
    if (!*item) return std::unexpected(Error("cannot build the tray menu: an item was never made"));
    // A tray sets an item's menu when it takes the item, and only destroy_tray clears it, so an
    // item is in at most one live tray.
    if (item->impl()->menu) {
      return std::unexpected(Error(fmt::format("cannot build the tray menu: item {} is in a menu already", item->id())));
    }
  }
  auto icon = icon_from(definition.image);
  if (!icon) return std::unexpected(icon.error().context("cannot build the tray icon"));

  auto tray = std::make_shared<TrayIcon::Impl>();
  tray->id = definition.id;
  tray->app = app;
  tray->on_menu = std::move(definition.on_menu);
  tray->menu_on_left_click = definition.menu_on_left_click;
  // The shell tells one window's icons apart by uID, so each tray takes the next number from the
  // application's counter.
  tray->uid = app->next_tray_id++;
  tray->icon = *icon;
  tray->tooltip = tooltip_text(definition.tooltip);
  tray->menu = CreatePopupMenu();
  if (!tray->menu) {
    DestroyIcon(tray->icon);
    return std::unexpected(last_error("cannot build the tray menu"));
  }
  // Entries are appended in order at the current end. text lives until the end of each pass, which
  // is past the InsertMenuItemW call that copies it.
  for (const auto& entry : definition.menu) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    std::wstring text;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      auto& impl = *item->impl();
      text = menu_text(impl.text);
      info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_STATE;
      info.fType = MFT_STRING;
      info.wID = impl.command;
      info.fState = impl.enabled ? MFS_ENABLED : MFS_DISABLED;
      info.dwTypeData = text.data();
      // Claiming the item marks it as taken for the checks above, and lets destroy_tray release it
      // if a later step fails.
      impl.menu = tray->menu;
      tray->items.push_back(item->impl());
    } else {
      info.fMask = MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
    }
    if (!InsertMenuItemW(tray->menu, static_cast<UINT>(GetMenuItemCount(tray->menu)), TRUE, &info)) {
      Error failure = last_error("cannot build the tray menu");
      // The error is taken before cleanup, so destroy_tray's own calls cannot change the last
      // error. destroy_tray frees the menu and icon and releases the items claimed so far.
      destroy_tray(*tray);
      return std::unexpected(failure);
    }
  }
  if (!add_icon(*app, *tray)) {
    Error failure = last_error("cannot add the tray icon to the notification area");
    destroy_tray(*tray);
    return std::unexpected(failure);
  }
  // Only a fully added tray joins the list that handle_tray_message searches and re-adds after a
  // notification-area restart.
  app->trays.push_back(tray);
  return TrayIcon(tray);
}

void destroy_tray(TrayIcon::Impl& tray) {
  // Repeated calls do nothing. gone also makes with_tray and the message handler skip this tray.
  if (tray.gone) return;
  tray.gone = true;
  if (tray.added) {
    if (auto app = tray.app.lock()) {
      NOTIFYICONDATAW data = notify_data(*app, tray);
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    tray.added = false;
  }
  // Released items keep answering MenuItem calls from their stored text and enabled flag.
  for (auto& item : tray.items) item->menu = nullptr;
  if (tray.menu) DestroyMenu(tray.menu);
  tray.menu = nullptr;
  if (tray.icon) DestroyIcon(tray.icon);
  tray.icon = nullptr;
}

bool handle_tray_message(AppHandle::Impl& app, HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  // A zero taskbar_created matches no message. A restarted notification area has no icons, so each
  // live tray is added again and the result is not checked.
  if (app.taskbar_created != 0 && message == app.taskbar_created) {
    for (auto& tray : app.trays) {
      if (!tray->gone) add_icon(app, *tray);
    }
    return true;
  }
  if (message != WM_MURLA_TRAY) return false;
  for (const auto& tray : app.trays) {
    // The layout depends on each tray's version. With version 4, lparam holds the event in its low
    // word and the uID in its high word, and wparam holds the anchor point; otherwise wparam is
    // the uID and lparam the event. For uID 3 and a right click under version 4, HIWORD(lparam) is
    // 3 and LOWORD(lparam) is WM_CONTEXTMENU.
    const UINT uid = tray->version4 ? HIWORD(lparam) : static_cast<UINT>(wparam);
    if (tray->uid != uid || tray->gone) continue;
    const UINT event = tray->version4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
    bool open = false;
    if (tray->version4) {
      // WM_CONTEXTMENU: a right click or the menu key; NIN_SELECT / NIN_KEYSELECT: a left click
      // or Enter. The plain mouse messages that come beside them are left alone.
      open = event == WM_CONTEXTMENU || ((event == NIN_SELECT || event == NIN_KEYSELECT) && tray->menu_on_left_click);
    } else {
      open = event == WM_RBUTTONUP || (event == WM_LBUTTONUP && tray->menu_on_left_click);
    }
    // A message for this tray that opens nothing still counts as handled.
    if (!open) return true;
    POINT at{};
    if (tray->version4) {
      // GET_X_LPARAM and GET_Y_LPARAM sign-extend, so points on a monitor left of or above the
      // primary keep their negative coordinates.
      at = POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    } else {
      GetCursorPos(&at);
    }
    auto keep = tray;  // the list may change while the menu runs its own loop
    open_menu(app, keep, at);
    return true;
  }
  // No live tray has this uID, so the caller gets the message back.
  return false;
}

}  // namespace detail

// ---- menu items ----------------------------------------------------------------------------

Result<MenuItem> AppHandle::create_menu_item(std::string id, std::string text, bool enabled) const {
  // Command numbers come from an application-wide counter, so a menu choice maps back to one item.
  // The item belongs to no menu until a tray takes it.
  return detail::call_on_loop(impl_, [&]() -> Result<MenuItem> {
    auto item = std::make_shared<MenuItem::Impl>();
    item->id = id;
    item->app = impl_;
    item->command = impl_->next_command_id++;
    item->text = text;
    item->enabled = enabled;
    return MenuItem(item);
  });
}

const std::string& MenuItem::id() const { return impl_->id; }

Result<void> MenuItem::set_text(std::string text) const {
  return detail::with_item(impl_, [&](MenuItem::Impl& item) -> Result<void> {
    // Outside a menu only the stored text changes. Inside one, the menu is updated first, and the
    // stored text changes only if that worked.
    if (item.menu) {
      std::wstring wide = detail::menu_text(text);
      MENUITEMINFOW info{};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_STRING;
      info.dwTypeData = wide.data();
      if (!SetMenuItemInfoW(item.menu, item.command, FALSE, &info)) {
        return std::unexpected(detail::last_error("cannot change the menu item's text"));
      }
    }
    item.text = std::move(text);
    return {};
  });
}

Result<void> MenuItem::set_enabled(bool enabled) const {
  return detail::with_item(impl_, [&](MenuItem::Impl& item) -> Result<void> {
    // EnableMenuItem returns the previous state, or -1 when no item has that command. MF_GRAYED
    // both dims the item and stops it from being chosen.
    if (item.menu && EnableMenuItem(item.menu, item.command, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED)) ==
                         static_cast<BOOL>(-1)) {
      return std::unexpected(Error(fmt::format("the menu item {} is not in its menu", item.id)));
    }
    item.enabled = enabled;
    return {};
  });
}

Result<std::string> MenuItem::text() const {
  return detail::with_item(impl_, [](MenuItem::Impl& item) -> Result<std::string> {
    // Outside a menu the stored text is the answer. Inside one, the menu's own text is read back
    // and its ampersand escapes are undone.
    if (!item.menu) return item.text;
    wchar_t buffer[512] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = buffer;
    // cch passes in the buffer size; on return it holds the text's length, which bounds the view
    // below.
    info.cch = static_cast<UINT>(std::size(buffer));
    if (!GetMenuItemInfoW(item.menu, item.command, FALSE, &info)) {
      return std::unexpected(detail::last_error("cannot read the menu item's text"));
    }
    return detail::plain_text(std::wstring_view(buffer, info.cch));
  });
}

Result<bool> MenuItem::enabled() const {
  return detail::with_item(impl_, [](MenuItem::Impl& item) -> Result<bool> {
    if (!item.menu) return item.enabled;
    const UINT state = GetMenuState(item.menu, item.command, MF_BYCOMMAND);
    if (state == static_cast<UINT>(-1)) return std::unexpected(Error(fmt::format("the menu item {} is gone", item.id)));
    // Either flag means the item cannot be chosen, so only a state with neither counts as enabled.
    return (state & (MF_GRAYED | MF_DISABLED)) == 0;
  });
}

// ---- tray icon -----------------------------------------------------------------------------

const std::string& TrayIcon::id() const { return impl_->id; }

Result<void> TrayIcon::set_image(const Image& image) const {
  return detail::with_tray(impl_, [&](TrayIcon::Impl& tray) -> Result<void> {
    // The new icon is made before anything changes. If the shell refuses it, the new icon is
    // released and the old one stays.
    auto icon = detail::icon_from(image);
    if (!icon) return std::unexpected(icon.error());
    auto app = tray.app.lock();
    NOTIFYICONDATAW data = detail::notify_data(*app, tray);
    data.uFlags = NIF_ICON;
    data.hIcon = *icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      DestroyIcon(*icon);
      return std::unexpected(Error("the notification area refused the tray icon's new picture"));
    }
    DestroyIcon(tray.icon);
    tray.icon = *icon;
    return {};
  });
}

Result<void> TrayIcon::set_tooltip(std::string tooltip) const {
  return detail::with_tray(impl_, [&](TrayIcon::Impl& tray) -> Result<void> {
    auto app = tray.app.lock();
    // The same 127-unit cut applies as at creation, and tooltip() later returns this cut text.
    std::wstring wide = detail::tooltip_text(tooltip);
    NOTIFYICONDATAW data = detail::notify_data(*app, tray);
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    wcsncpy(data.szTip, wide.c_str(), std::size(data.szTip) - 1);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      return std::unexpected(Error("the notification area refused the tray icon's new tooltip"));
    }
    tray.tooltip = std::move(wide);
    return {};
  });
}

Result<std::string> TrayIcon::tooltip() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<std::string> {
    return windows::to_utf8(tray.tooltip);
  });
}

Result<Image> TrayIcon::image() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<Image> { return detail::image_from(tray.icon); });
}

Result<std::vector<std::string>> TrayIcon::menu_ids() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    // Ids come in menu order. A separator, or an entry whose command no item has, gives an empty
    // string, so the list is as long as the menu.
    const int count = GetMenuItemCount(tray.menu);
    for (int i = 0; i < count; ++i) {
      MENUITEMINFOW info{};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_FTYPE | MIIM_ID;
      if (!GetMenuItemInfoW(tray.menu, static_cast<UINT>(i), TRUE, &info)) {
        return std::unexpected(detail::last_error("cannot read the tray menu"));
      }
      auto item = (info.fType & MFT_SEPARATOR) ? nullptr : detail::item_with_command(tray, info.wID);
      ids.emplace_back(item ? item->id : "");
    }
    return ids;
  });
}

Result<void> TrayIcon::click(bool left_button) const {
  return detail::with_tray(impl_, [&](TrayIcon::Impl& tray) -> Result<void> {
    auto app = tray.app.lock();
    // What the notification area sends for a click, posted so the menu opens on the loop's next
    // turn rather than inside this call.
    POINT at{};
    GetCursorPos(&at);
    WPARAM wparam = tray.uid;
    LPARAM lparam = left_button ? WM_LBUTTONUP : WM_RBUTTONUP;
    if (tray.version4) {
      // Coordinates pass through WORD and come back sign-extended: an x of -100 is stored as 65436
      // and read back as -100.
      wparam = MAKEWPARAM(static_cast<WORD>(at.x), static_cast<WORD>(at.y));
      // This mirrors what the shell sends under version 4: a left click as NIN_SELECT, a right
      // click as WM_CONTEXTMENU, with the uID in the high word.
      lparam = MAKELPARAM(left_button ? NIN_SELECT : WM_CONTEXTMENU, tray.uid);
    }
    // The message goes through handle_tray_message like a real click, so menu_on_left_click and
    // the menu_open guard both apply.
    if (!PostMessageW(app->tray_window, WM_MURLA_TRAY, wparam, lparam)) {
      return std::unexpected(detail::last_error("cannot click the tray icon"));
    }
    return {};
  });
}

Result<bool> TrayIcon::hosted() const {
  // A tray the notification area refused is not made at all; Explorer adds it again after a
  // restart.
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<bool> { return tray.added; });
}

Result<bool> TrayIcon::menu_open() const {
  return detail::with_tray(impl_, [](TrayIcon::Impl& tray) -> Result<bool> { return tray.menu_open; });
}

}  // namespace murla::shell
