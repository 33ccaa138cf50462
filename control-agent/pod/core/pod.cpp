/*
 * Builds pods and runs the handshake that lets one task at a time hold a pod quiesced. NewPod sets
 * only the pod's user and storage administrator; the database handle, Admc and resHWM stay null.
 * The id counters reach a pod through hwmOwner, which refers back to it. Quiesce, Unquiesce and
 * IsQuiescent share the Quiescent flag under StatusMutex.
 */
#include "control-agent/pod/core/pod.h"

#include "control-agent/kuvo/kuvo_admc.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

std::shared_ptr<Pod> CommonPod;

// The id counters see the pod through this: its step, its current handle
// (replaced when the database is reconnected) and its label.
class Pod::hwmOwner final : public db::HWMOwner {
 public:
  explicit hwmOwner(const Pod& pod) : pod_(pod) {}
  int64_t IDIncStep() const override { return pod_.S.IDIncStep; }
  std::shared_ptr<db::DBHandle> DbHandle() const override { return pod_.DbHandle; }
  std::string PodUserName() const override { return pod_.PUser ? pod_.PUser->Name : std::string(); }

 private:
  const Pod& pod_;
};

// The adapter keeps a reference to this pod, which holds because a pod can be neither copied nor
// moved.
Pod::Pod() : hwmOwner_(std::make_unique<hwmOwner>(*this)) {}

Pod::~Pod() = default;

Result<std::shared_ptr<Pod>> NewPod(std::string identifier) {
  auto pod = std::make_shared<Pod>();
  pod->PUser = std::make_shared<user::PodUser>(std::move(identifier));
  pod->KuvoAdmin = std::make_shared<user::KuvoAdmin>();
  return pod;
}

std::string Pod::Label() const {
  if (!PUser || PUser->Name.empty()) return "CommonPod";
  return PUser->Name;
}

std::string Pod::PodLog(std::string_view msg) const { return "(" + Label() + ") " + std::string(msg); }

Error Pod::ReconcileRelationships() { return {}; }
Error Pod::ReconcileVolumes() { return {}; }
Error Pod::ReconcileSnapshots() { return {}; }

void System::Quiesce() {
  std::unique_lock<std::mutex> l(StatusMutex);
  // Unquiesce wakes every waiter, but the first to retake the mutex sets the flag again and the
  // others go back to waiting. A task calling Quiesce twice without Unquiesce would block itself.
  StatusCond.wait(l, [&] { return !Quiescent; });
  Quiescent = true;
}

void System::Unquiesce() {
  {
    std::lock_guard<std::mutex> l(StatusMutex);
    Quiescent = false;
  }
  StatusCond.notify_all();
}

bool System::IsQuiescent() {
  std::lock_guard<std::mutex> l(StatusMutex);
  return Quiescent;
}

db::DBSettings System::DBSettings() const {
  db::DBSettings d;
  d.DBDriver = DBDriver;
  d.DBHost = DBHost;
  d.DBPort = DBPort;
  d.DBDataDir = DBDataDir;
  d.DBBinPath = DBBinPath;
  d.DBAlias = DBAlias;
  d.DBSchema = DBSchema;
  d.DBSchemaKuvo = DBSchemaKuvo;
  d.DBInstance = DBInstance;
  return d;
}

}  // namespace jorv::controlagent::pod
