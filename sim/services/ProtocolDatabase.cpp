// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/ProtocolDatabase.h"

#include <cstring>

namespace s3sim {

// Tracks which interface is installed for which GUID on which handle, and tells registered
// callbacks about later installations. Install gives an entry a sequence number, queues that
// number on the matching registrations and then runs their callbacks; LocateNext later turns
// queued numbers back into interfaces. Entries stay in installation order, which is why Locate
// returns the oldest one. A callback may call back into the database, so Install uses no pointer
// into its lists once a callback has run.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID* protocol, uint32_t interface_type,
                                     void* interface) {
  if (handle == nullptr || protocol == nullptr || interface_type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE target = *handle;
  if (target != nullptr) {
    if (handles_.count(target) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A handle carries at most one interface per GUID. HandleProtocol and Uninstall depend on this
    // when they stop at the first match.
    for (const Entry& entry : entries_) {
      if (entry.handle == target && SameGuid(entry.protocol, *protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    target = tokens_.Next(TokenKind::kHandle);
    handles_.insert(target);
  }
  // The callbacks below get this copy, so a change to the caller's GUID by code they run does not
  // reach the later ones.
  EFI_GUID guid = *protocol;
  uint64_t sequence = next_sequence_++;
  entries_.push_back({target, guid, interface, sequence});
  *handle = target;

  // Every matching registration learns of the installation before any callback runs, so a callback
  // that looks up the protocol by its registration key finds it. Callbacks may add or drop
  // registrations (their own included): only those present now and still present when their turn
  // comes are called.
  std::vector<void*> keys;
  for (Registration& registration : registrations_) {
    if (SameGuid(registration.protocol, guid)) {
      registration.fresh.push_back(sequence);
      keys.push_back(registration.key);
    }
  }
  for (void* key : keys) {
    Registration* registration = FindRegistration(key);
    // A registration with an empty fn has had the sequence queued above but gets no call; its
    // owner can still poll with LocateNext.
    if (registration != nullptr && registration->fn) {
      NotifyFn fn = registration->fn;  // the registration may go away while fn runs
      fn(guid, interface, target);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  if (handle == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->handle == handle && SameGuid(it->protocol, *protocol)) {
      // The pair of handle and GUID is unique, so a different interface here ends the search: no
      // later entry could match.
      if (it->interface != interface) {
        return EFI_NOT_FOUND;
      }
      entries_.erase(it);
      // A handle lives only as long as it has a protocol. Once the last one goes, Install and
      // HandleProtocol reject the handle as unknown.
      bool handle_used = false;
      for (const Entry& entry : entries_) {
        handle_used = handle_used || entry.handle == handle;
      }
      if (!handle_used) {
        handles_.erase(handle);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) const {
  if (handle == nullptr || protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (handles_.count(handle) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (const Entry& entry : entries_) {
    if (entry.handle == handle && SameGuid(entry.protocol, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Scans from the oldest entry and clears *interface on a miss, so the caller is not left with a
// stale pointer.
EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID& protocol, void** interface) const {
  for (const Entry& entry : entries_) {
    if (SameGuid(entry.protocol, protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

bool ProtocolDatabase::HasProtocol(const EFI_GUID& protocol) const {
  for (const Entry& entry : entries_) {
    if (SameGuid(entry.protocol, protocol)) {
      return true;
    }
  }
  return false;
}

// The queue of fresh sequences starts empty, so protocols installed before the registration are
// not reported through the key.
void* ProtocolDatabase::AddNotify(const EFI_GUID& protocol, NotifyFn fn, void* owner) {
  void* key = tokens_.Next(TokenKind::kRegistration);
  registrations_.push_back({key, protocol, std::move(fn), owner, {}});
  return key;
}

bool ProtocolDatabase::RemoveNotify(void* key, const EFI_GUID& protocol) {
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (it->key == key) {
      if (!SameGuid(it->protocol, protocol)) {
        return false;
      }
      registrations_.erase(it);
      return true;
    }
  }
  return false;
}

// Matches on the pointer alone: a null owner would drop the registrations that were added without
// one.
void ProtocolDatabase::RemoveNotifiesOwnedBy(void* owner) {
  registrations_.remove_if([owner](const Registration& r) { return r.owner == owner; });
}

bool ProtocolDatabase::IsRegistration(void* key) const {
  for (const Registration& registration : registrations_) {
    if (registration.key == key) {
      return true;
    }
  }
  return false;
}

ProtocolDatabase::Registration* ProtocolDatabase::FindRegistration(void* key) {
  for (Registration& registration : registrations_) {
    if (registration.key == key) {
      return &registration;
    }
  }
  return nullptr;
}

// The result points into a vector, so it is good only until the next Install or Uninstall.
const ProtocolDatabase::Entry* ProtocolDatabase::FindEntry(uint64_t sequence) const {
  for (const Entry& entry : entries_) {
    if (entry.sequence == sequence) {
      return &entry;
    }
  }
  return nullptr;
}

EFI_STATUS ProtocolDatabase::LocateNext(void* key, void** interface) {
  *interface = nullptr;
  Registration* registration = FindRegistration(key);
  if (registration == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Uninstall leaves its sequence in the queues, so numbers without an entry are dropped here.
  // With 3 and 5 queued and 3 uninstalled, the first call discards 3 and returns the interface of
  // 5; the next returns EFI_NOT_FOUND.
  while (!registration->fresh.empty()) {
    uint64_t sequence = registration->fresh.front();
    registration->fresh.pop_front();
    if (const Entry* entry = FindEntry(sequence)) {
      *interface = entry->interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace s3sim
