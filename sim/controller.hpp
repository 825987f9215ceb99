// The simulated E2E controller's state and its answers to the API paths: the
// mesh, the image library, field-diagnostics jobs and the aggregate stats.
// Free of HTTP so its answers read alone; safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/event.hpp"
#include "sim/mesh.hpp"
#include "sim/random.hpp"

namespace dravik::sim {

// One answer: a status code and a JSON body.
struct Reply {
  unsigned status = 200;
  std::string body;
};

struct Image {
  std::string name;
  std::string magnetUri;
  std::string md5;
  std::vector<std::string> hardwareBoardIds;
  bool seeded = false;
};

class Controller {
 public:
  Controller(Mesh mesh, std::uint64_t seed, unsigned fieldDiagPolls, std::filesystem::path fieldDiagDir);

  // Answers a request for `path` (no "/internal" prefix, no query); an unknown
  // path answers 404.
  Reply Handle(std::string_view path, std::string_view body);

  // State changes, each returning the events that announce it (none when the
  // node, link or site is unknown).
  std::vector<Event> SetNodeStatus(std::string_view mac, std::uint8_t status);
  std::vector<Event> SetLinkAlive(std::string_view name, bool alive);
  std::vector<Event> EditSite(std::string_view name, const Location& location);
  // What happens in a busy mesh: a node or link going down or up, a site
  // edit, a live ping or iperf report.
  std::vector<Event> RandomEvent(Random& random);

  Mesh MeshCopy() const;
  std::vector<Image> Images() const;

 private:
  using Handler = Reply (Controller::*)(std::string_view body);
  static const std::map<std::string_view, Handler, std::less<>>& handlers();

  Reply getTopology(std::string_view body);
  Reply getNode(std::string_view body);
  Reply getCtrlStatusDump(std::string_view body);
  Reply getNetworkOverridesConfig(std::string_view body);
  Reply getControllerConfig(std::string_view body);
  Reply getDeviceInfo(std::string_view body);
  Reply minionConfigGet(std::string_view body);
  Reply getAggrSystemStats(std::string_view body);
  Reply getAggrLinkStats(std::string_view body);
  Reply getAggrRadioStats(std::string_view body);
  Reply getAggrNetworkStats(std::string_view body);
  Reply getAggrMeanLinks(std::string_view body);
  Reply getFieldDiag(std::string_view body);
  Reply fieldDiagDownload(std::string_view body);
  Reply listUpgradeImages(std::string_view body);
  Reply addUpgradeImage(std::string_view body);
  Reply delUpgradeImage(std::string_view body);
  Reply seedUpgradeImage(std::string_view body);

  // The rest assume mutex_ is held.
  enum class Table : std::uint8_t { system, link, radio, network, meanLinks };
  Reply aggregateStats(Table table, std::string_view body);
  std::vector<Event> setNodeStatus(std::size_t node, std::uint8_t status);
  std::vector<Event> setLinkAlive(std::size_t link, bool alive, int reason);
  void addImage(std::string name);
  void meshChanged();
  const Node& controllerNode() const;
  // Seconds since the simulator started, for counters that grow.
  std::int64_t uptime() const;

  struct FieldDiagJob {
    std::string node;
    unsigned polls = 0;
    std::string path;  // set once the file is written
  };

  mutable std::mutex mutex_;
  Mesh mesh_;
  std::uint64_t seed_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // The last topology and status dump answers, which large meshes make
  // costly to write: kept until the mesh changes (the dump also until its
  // time stamp moves on).
  std::string topologyText_;
  std::string statusDumpText_;
  std::int64_t statusDumpTime_ = 0;
  std::vector<Image> images_;
  unsigned fieldDiagPolls_;
  std::filesystem::path fieldDiagDir_;
  std::map<std::string, FieldDiagJob, std::less<>> fieldDiagJobs_;
  std::uint64_t fieldDiagCount_ = 0;
  std::uint64_t pingSeq_ = 0;
};

}  // namespace dravik::sim
