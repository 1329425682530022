#pragma once
// What the handlers of a host session's channels share with the session: the channel labels, the values an
// installer gets while the session is built, and what it hands back to the session.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "capture/monitor_info.hpp"
#include "host_session/desktop_environment.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/async_mutex.hpp"

namespace kiv::host_session {

inline constexpr std::string_view kTarget = "kiv_zuvu_agent::webrtc_peer";

// The data-channel labels, in the order the host creates the channels.
inline constexpr std::string_view kInputLabel = "kiv-input";
inline constexpr std::string_view kControlLabel = "kiv-control";
inline constexpr std::string_view kClipboardLabel = "kiv-clipboard";
inline constexpr std::string_view kFileLabel = "kiv-file";

// A switch shared between a session's handlers and its commands (clipboard sync on or off).
using Flag = std::shared_ptr<std::atomic<bool>>;
// A data channel that commands send on, behind an asynchronous mutex.
using ChannelCell = runtime::Locked<std::shared_ptr<rtc::DataChannel>>;

// Owned by the file-transfer handlers (file_transfer.hpp).
struct IncomingTransfers;
struct PendingFiles;

// Call signals received on the control channel for the local UI, oldest first.
inline constexpr std::size_t kCallSignalQueueLimit = 256;
struct CallSignalQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
};

// What the installer of one of the input, clipboard and file channels gets while the session is being built.
// It installs its handlers on `channel` and may fill the outputs it owns.
struct ChannelSetup {
  std::string session_id;
  std::shared_ptr<rtc::DataChannel> channel;
  // Requested at close and when the peer is gone: input is ignored and the session's tasks end from then on.
  std::stop_token stop;
  std::shared_ptr<capture::MonitorList> monitors;
  DesktopEnvironment desktop;
  bool remote_control = false;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
  Flag clipboard_sync;

  // Outputs. Input: releases every key and button the injector holds (called at close).
  std::function<void()> release_held_input;
  // File: the transfer records the session's commands act on.
  std::shared_ptr<IncomingTransfers> incoming_transfers;
  std::shared_ptr<PendingFiles> pending_files;
};
using ChannelInstaller = std::function<void(ChannelSetup&)>;
// Empty entries leave that channel without a handler.
struct ChannelInstallers {
  ChannelInstaller input;      // "kiv-input"; also opens the injector
  ChannelInstaller clipboard;  // "kiv-clipboard"; opens the clipboard and starts the watcher
  ChannelInstaller file;       // "kiv-file"
};

}  // namespace kiv::host_session
