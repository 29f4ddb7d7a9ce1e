// SPDX-License-Identifier: BSD-2-Clause
// A handle database: protocol interfaces installed on handles, in installation order, and notifications
// of later installations. The boot-services database and the SMM database are two instances; they differ
// only in what a notification does (signal an event, call an SMM notify function), which the caller
// supplies as a function.
#ifndef SATA_S3_SIM_SERVICES_PROTOCOL_DATABASE_H_
#define SATA_S3_SIM_SERVICES_PROTOCOL_DATABASE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <vector>

#include "Uefi.h"
#include "sim/services/Tokens.h"

namespace s3sim {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

class ProtocolDatabase {
 public:
  using NotifyFn = std::function<void(const EFI_GUID& protocol, void* interface, EFI_HANDLE handle)>;

  explicit ProtocolDatabase(TokenSource& tokens) : tokens_(tokens) {}

  // *handle == NULL makes a new handle. A protocol already on the handle, an unknown handle, or an
  // interface type other than EFI_NATIVE_INTERFACE is EFI_INVALID_PARAMETER. Notifications for the
  // protocol run after the interface is in place, in registration order.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* protocol, uint32_t interface_type, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) const;
  // The interface of the first installation of the protocol still present.
  EFI_STATUS Locate(const EFI_GUID& protocol, void** interface) const;
  bool HasProtocol(const EFI_GUID& protocol) const;

  // Registers fn for every later installation of protocol; returns the registration key. owner ties
  // the registration to something the caller may drop later (an event), see RemoveNotifiesOwnedBy.
  void* AddNotify(const EFI_GUID& protocol, NotifyFn fn, void* owner = nullptr);
  // Drops a registration; false when key is unknown or registered for another protocol.
  bool RemoveNotify(void* key, const EFI_GUID& protocol);
  void RemoveNotifiesOwnedBy(void* owner);
  bool IsRegistration(void* key) const;
  // The next installation made since the registration that LocateNext has not handed out yet.
  EFI_STATUS LocateNext(void* key, void** interface);

 private:
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID protocol;
    void* interface;
    uint64_t sequence;
  };
  struct Registration {
    void* key;
    EFI_GUID protocol;
    NotifyFn fn;
    void* owner;
    std::deque<uint64_t> fresh;  // sequences of installations not yet handed out by LocateNext
  };
  Registration* FindRegistration(void* key);
  const Entry* FindEntry(uint64_t sequence) const;

  TokenSource& tokens_;
  std::vector<Entry> entries_;  // in installation order
  std::set<EFI_HANDLE> handles_;
  std::list<Registration> registrations_;
  uint64_t next_sequence_ = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_PROTOCOL_DATABASE_H_
