#pragma once

// Names on the session bus of the desktop facilities we use.
namespace orvane::desktop {

namespace ScreenSaverBus {
inline constexpr char service[] = "org.freedesktop.ScreenSaver";
inline constexpr char path[] = "/org/freedesktop/ScreenSaver";
inline constexpr char interface[] = "org.freedesktop.ScreenSaver";
} // namespace ScreenSaverBus

namespace PortalBus {
inline constexpr char service[] = "org.freedesktop.portal.Desktop";
inline constexpr char path[] = "/org/freedesktop/portal/desktop";
inline constexpr char inhibitInterface[] = "org.freedesktop.portal.Inhibit";
inline constexpr char requestInterface[] = "org.freedesktop.portal.Request";
// Inhibit flags: what may not happen while inhibited.
inline constexpr unsigned suspend = 4;
inline constexpr unsigned idle = 8;
} // namespace PortalBus

namespace NotificationsBus {
inline constexpr char service[] = "org.freedesktop.Notifications";
inline constexpr char path[] = "/org/freedesktop/Notifications";
inline constexpr char interface[] = "org.freedesktop.Notifications";
} // namespace NotificationsBus

namespace LauncherBus {
inline constexpr char interface[] = "com.canonical.Unity.LauncherEntry";
} // namespace LauncherBus

} // namespace orvane::desktop
