// The records that travel on the agent's event queue (device events and
// system notifications with their payloads), the records read from the
// controller's event streams, and how each is written as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "common/text_queue.hpp"

namespace dravik::e2e {

inline constexpr std::uint16_t kSystemNotificationMsgType = 650;
inline constexpr std::uint16_t kDeviceEventMsgType = 699;

struct deviceInfoEvent {
  std::string MAC;    // "mac", left out when empty
  std::string EType;  // "eType", left out when empty
};

// A device event (msgType 699), or a bulk API request to repeat (150).
struct event {
  std::uint16_t MsgType = 0;
  deviceInfoEvent DeviceInfo;
  std::optional<std::string> VarPayload;  // raw JSON text, written as it is
  std::optional<std::string> Data;        // raw JSON text, written as it is
  std::string EID;
  std::int64_t ETime = 0;  // seconds since 1970-01-01 UTC
  std::string Description;
};

struct systemNotification {
  std::uint16_t MsgType = kSystemNotificationMsgType;
  std::optional<std::string> Data;  // raw JSON text, written as it is
  std::string Mode;
  std::string Type;
  std::string Description;
};

// "data" of a "RESTORE_STATUS" notification.
struct restoreStatusEventData {
  bool Success = false;
  std::string Message;
};

// "data" of a "FILE_UPLOAD" notification.
struct uploadEventData {
  std::string Operation;
  std::string Filename;
  bool Success = false;
  std::string Message;
};

// Read from the controller's status stream.
struct nodeStatusEvent {
  std::string MAC;
  std::uint8_t Status = 0;
};

struct linkEventObj {
  std::string Name;
  std::int32_t LinkType = 0;
  bool IsAlive = false;
  std::int32_t LinkupAttempts = 0;
  std::string ANodeMac;
  std::string ZNodeMac;
  std::string ANodeName;
  std::string ZNodeName;
  std::int32_t Reason = 0;
};

struct linkStatusEvent {
  linkEventObj Link;
  std::int32_t Reason = 0;
};

// "varPayload" of a link event.
struct linkStatusPayload {
  std::uint8_t Status = 0;  // 0 alive, 1 down
  std::string PeerNode;
  std::int32_t LinkType = 0;
  std::string Name;
  std::int32_t LinkUpAttempts = 0;
  std::int32_t Reason = 0;
};

std::string EncodeEvent(const event& record);
std::string EncodeSystemNotification(const systemNotification& record);
std::string EncodeRestoreStatusEventData(const restoreStatusEventData& record);
std::string EncodeUploadEventData(const uploadEventData& record);
std::string EncodeLinkStatusPayload(const linkStatusPayload& record);

// The notification (650) an event of the topology, ping or iperf streams
// becomes, its data line kept as a text; nothing for other event ids.
std::optional<systemNotification> StreamNotification(std::string_view eventID, std::string_view data);

// A status stream data line, {"mac_addr": ..., "status": N}.
Expected<nodeStatusEvent> DecodeNodeStatusEvent(std::string_view data);
// Makes `pending` the device event of a node status line: its MAC, and "STATUS_DOWN" (1) or "STATUS_UP"
// (2, 3) as its id. A line that does not decode is logged and leaves all but the message type alone.
void BuildNodeStatusEvent(event& pending, std::string_view data);

// A link status data line, nested ({"link": {...}, "reason": N}) or flat.
Expected<linkEventObj> ParseLinksStatusEvent(std::string_view data);
// Completes a link's device event: the node's MAC (that of the link's A side), the description and the
// payload.
void FillLinkStatusEvent(event& pending, const linkEventObj& link, std::string_view nodeMAC);

// Lines of one stream between its reader and its builder.
using LineQueue = TextQueue;
inline constexpr std::size_t kLineQueueSize = 50;

// One of the controller's event streams: where it is read and what its
// reader logs.
struct eventStreamSpec {
  std::string_view reader;
  std::string_view path;
  std::string_view listening;
  std::string_view requestFailed;
  std::string_view ended;
  std::string_view fault;
};

struct eventTiming {
  // A pending event id is forgotten after this long without a line.
  std::chrono::steady_clock::duration idLifetime = std::chrono::seconds(5);
};

}  // namespace dravik::e2e
