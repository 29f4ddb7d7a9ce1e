// SPDX-License-Identifier: BSD-2-Clause
// Playing an SMI, as a command or as raw bytes, and the checks of what the request recorded.
#include "sim/probe/CaptureModel.h"
#include "tools/run/Runner.h"

namespace s3sim::tool {

namespace {

// Whether the library takes PCI-configuration records at a location: not at a function no bus has.
bool NamesNoFunction(const SaveCommand& command, const CommandLocation& at) {
  // Locations are bus, device, function. The test holds only for save type 1: 00:20.0 is refused
  // there, while the same location under save type 2 passes, since memory records go by address.
  return command.save_type == 1 && (at[1] > kPciMaxDevice || at[2] > kPciMaxFunction);
}

// The records a request can make, by the capture model's tables: none at an absent location or, as
// configuration writes, at a function no bus has.
size_t ExpectedRecords(const SaveCommand& command) {
  // Any other save type counts as no records, whatever the locations; CheckSaveCommand relies on
  // this zero to explain that there was nothing to record.
  if (command.save_type != 1 && command.save_type != 2) return 0;
  const bool bridge = !Absent(command.bridge) && !NamesNoFunction(command, command.bridge);
  // The two AHCI locations count independently: with the bridge absent and the controller present,
  // the controller table alone is expected.
  if (command.signature == kSignatureAhci) {
    return (bridge ? ModelBridgeTable().size() : 0) +
           (Absent(command.controller) || NamesNoFunction(command, command.controller) ? 0 : ModelAhciTable().size());
  }
  // Both IDE tables hang on the bridge location, so an unusable bridge leaves nothing, and the
  // controller location plays no part in the count.
  if (command.signature == kSignatureIde0) return bridge ? ModelBridgeTable().size() + ModelIdeTable().size() : 0;
  return 0;
}

}  // namespace

// Compares the records the table gained with what the model predicts, and names one cause for a
// shortfall. It reads `done.guard_calls` and `done.records_added`, so it must run after the step's
// observations are in. The checks go from the outside in (handler reached, devices present,
// something to record, buffer approved, table visible), and an early return keeps a later check
// from blaming the wrong thing.
void Runner::CheckSaveCommand(const SaveCommand& command, const SmiResult& result, StepReport& done,
                              const PrivateDataBefore& before) {
  if (command.signature == kSignatureIde0 && !Absent(command.bridge)) {
    done.notes.push_back(fmt::format("\"IDE0\" records the IDE register table at the bridge location {}, not at the "
                                     "controller location {}",
                                     CommandLocationText(command.bridge), CommandLocationText(command.controller)));
  }
  // PCI-configuration records at a device above 31 or a function above 7: refused, since no resume could
  // run them.
  std::vector<CommandLocation> recorded_at;
  if (!Absent(command.bridge)) recorded_at.push_back(command.bridge);
  // Only AHCI uses the controller location. Leaving it out for IDE0 keeps the loops below from
  // reporting a device the request does not touch.
  if (command.signature == kSignatureAhci && !Absent(command.controller)) recorded_at.push_back(command.controller);
  for (const CommandLocation& at : recorded_at) {
    // The same predicate zeroes the count in ExpectedRecords, so this note and the expected number
    // have to change together.
    if (NamesNoFunction(command, at)) {
      done.notes.push_back(fmt::format("the records at {} would name a device above 0x1f or a function above 7, which no "
                                       "bus has: the boot-script library refuses them, and the request answers "
                                       "EFI_INVALID_PARAMETER",
                                       CommandLocationText(at)));
    }
  }
  if (result.handlers_called == 0) {
    done.warnings.push_back("no handler is registered under the driver's GUID (\"UREG\" removed it, or no copy "
                            "of the driver loaded): the request reached nothing");
    // With no handler called there are no guard answers to weigh, and a count of missing records
    // would only repeat the warning.
    return;
  }
  // A location the scenario put no device at reads as an absent function: all ones, recorded as such.
  for (const CommandLocation& at : recorded_at) {
    // This tests the range for both save types, unlike NamesNoFunction, so that only a location a
    // bus can hold is looked up among the scenario's devices.
    if (at[1] > kPciMaxDevice || at[2] > kPciMaxFunction) continue;
    const PciLocation location{at[0], at[1], at[2]};
    const bool present = std::any_of(scenario_.devices.begin(), scenario_.devices.end(),
                                     [&](const DeviceSpec& device) { return device.at == location; });
    if (!present) {
      done.warnings.push_back(fmt::format("no device is at the {} location {}: the driver reads an absent function "
                                          "(all ones) there",
                                          at == command.bridge ? "bridge" : "controller", location.ToString()));
    }
  }
  size_t validated = 0;
  size_t approved = 0;
  size_t ranges_refused = 0;
  for (const GuardCall& call : done.guard_calls) {
    // Buffer validations are counted per call, because several copies of the driver may each ask
    // about the same message. A refusal of any other kind of question counts as a refused memory
    // range. Two copies that both pass, with one range refused, give validated 2, approved 2,
    // ranges_refused 1.
    if (call.kind == GuardCall::kValidateBuffer) {
      ++validated;
      approved += !IsError(call.status);
    } else if (IsError(call.status)) {
      ++ranges_refused;
    }
  }
  size_t per_request = ExpectedRecords(command);
  if (per_request == 0) {
    // The save type is tested first because it rules out records by itself; once it is 1 or 2,
    // only the locations can have brought the count to zero.
    std::string why = command.save_type != 1 && command.save_type != 2
                          ? fmt::format("save type {} is neither 1 (PCI configuration) nor 2 (memory)", command.save_type)
                      : command.signature == kSignatureIde0 ? "the bridge location is absent or names no function"
                                                            : "both locations are absent or name no function";
    done.notes.push_back("nothing to record: " + why);
    return;
  }
  if (approved == 0) {
    // When no validation took place at all, CheckRequest has already warned about it, so the
    // warning is kept for a guard that was asked and refused.
    if (validated != 0) done.warnings.push_back("the buffer guard refused the message: nothing recorded");
    return;
  }
  // A private table is out of sight until the lock saves it into the LockBox.
  if (!scenario_.pcd && before.table_source != TableSource::kLockBox) {
    done.notes.push_back("without the PCD protocol the copies' tables are private: s3sim sees a table only once "
                         "it is saved into the LockBox, so the records of this request are not listed");
    return;
  }
  // Each approval stands for one copy making the full set: with 10 registers per request and two
  // approvals, 20 records are expected.
  size_t expected = per_request * approved;
  size_t made = done.records_added.size();
  // This may be empty when no instance is known, so each use below tests it before reading a
  // field.
  auto current = CurrentInstance(before);
  if (made != 0 && current && current->at_runtime) {
    done.notes.push_back("recorded after exit boot services or legacy boot: replayed at the next resume, then "
                         "dropped from the table by the first record made after that resume");
  }
  // Only a shortfall is explained; a table that gained as many records as expected, or more,
  // passes without comment.
  if (made >= expected) return;
  // The first matching branch gives the reason, so the order matters: causes read from the private
  // data come before those inferred from the returned status, which several causes share.
  std::string reason;
  if (done.status && !EFI_ERROR(*done.status)) {
    // Success means every record was made: what is missing is only out of s3sim's sight.
    reason = "the request answered success, so every record was made, but the table cannot be read as far as "
             "them (an earlier record in it is broken)";
  } else if (current && current->smm_locked && current->table_base == 0) {
    // This has to precede the branch for a table locked outside SMM, which would also match a
    // locked boot-time instance and hide that no table exists.
    reason = "the table was locked before it was ever created: every record is refused";
  } else if (current && !current->in_smm && !smm_ready_to_lock_seen_ &&
             std::any_of(platform_->Modules().begin(), platform_->Modules().end(),
                         [](const LoadedModule& module) { return !module.smram_map; })) {
    reason = "a copy of the driver has no SMRAM map, so it writes no boot-script table: every record before the "
             "lock is refused with EFI_OUT_OF_RESOURCES";
  } else if (current && !current->in_smm && (current->smm_locked || before.table_source == TableSource::kLockBox)) {
    reason = "the table is locked outside SMM (DXE SMM ready-to-lock came, SMM ready-to-lock has not): every "
             "record is refused with EFI_OUT_OF_RESOURCES";
  } else if (done.status == EFI_NOT_FOUND) {
    reason = "this copy's boot-script table is not the one in the LockBox (its save failed at the lock, or "
             "without the PCD protocol another copy's private table was saved under the shared GUID): every "
             "record after the lock is refused with EFI_NOT_FOUND, since no resume would replay it";
  } else if (ranges_refused != 0) {
    // A range refusal is taken as the cause only after the lock and LockBox cases, which refuse
    // every record whatever the guard says.
    reason = fmt::format("the buffer guard refused {} of the memory ranges", ranges_refused);
  } else if (done.status == EFI_OUT_OF_RESOURCES) {
    // The lock and missing-map branches above go with this same status, so a full table is
    // concluded only once they are ruled out.
    reason = "the table has no room left (after the lock only the reserved pages take records)";
  } else {
    reason = "the others were refused; the request answers the first refusal among its records";
  }
  done.warnings.push_back(fmt::format("{} of {} registers recorded: {}", made, expected, reason));
}

// Sends a well-formed command built from the scenario's fields. Nothing is judged here: FinishSmi
// stores the outcome, and CheckRequest looks at it after the step.
void Runner::Play(const SmiStep& smi, StepReport& done) {
  done.expected_status = smi.expect_status;
  SataCommand command;
  command.signature = smi.signature;
  std::copy(smi.bridge.begin(), smi.bridge.end(), command.bridge);
  std::copy(smi.controller.begin(), smi.controller.end(), command.controller);
  command.save_type = smi.save_type;
  if (smi.signature == kSignatureUreg) {
    done.title = "smi UREG";
  } else {
    done.title = fmt::format("smi {} bridge {} controller {} save-type {}", CommandWordText(smi.signature),
                             CommandLocationText(smi.bridge), CommandLocationText(smi.controller), smi.save_type);
  }
  // The count has to be taken before the command is sent, since UREG may remove a handler and
  // CheckRequest detects that by comparing the two counts.
  size_t handlers_before = platform_->SmiHandlerCount(gSataS3SaveSmiHandlerGuid);
  SmiResult result = platform_->SendCommand(command);
  FinishSmi(handlers_before, result, SaveCommand{smi.signature, smi.bridge, smi.controller, smi.save_type}, done);
}

// Sends the scenario's bytes as they stand, then reads the same bytes back as a command, so that
// raw messages go through the same checks as named ones.
void Runner::Play(const SmiBytesStep& raw, StepReport& done) {
  done.expected_status = raw.expect_status;
  done.title = fmt::format("smi-bytes {} (size {})", HexBytes(raw.bytes, 16), raw.size);
  SmiRequest request;
  request.data = raw.bytes;
  request.message_length = raw.size;
  size_t handlers_before = platform_->SmiHandlerCount(gSataS3SaveSmiHandlerGuid);
  SmiResult result = platform_->Communicate(request);
  SaveCommand command;
  // Below 4 bytes there is no signature to read: it stays 0, and CheckRequest runs neither the
  // save nor the UREG checks.
  if (raw.size >= 4) {
    std::memcpy(&command.signature, raw.bytes.data(), 4);
    if (raw.size >= 13) {
      // The layout read here is signature at 0 to 3, bridge at 5 to 7, controller at 9 to 11 and
      // save type at 12; bytes 4 and 8 are skipped. Bytes 00 1c 00 from offset 5 give bridge
      // 00:1c.0.
      std::copy(raw.bytes.begin() + 5, raw.bytes.begin() + 8, command.bridge.begin());
      std::copy(raw.bytes.begin() + 9, raw.bytes.begin() + 12, command.controller.begin());
      command.save_type = raw.bytes[12];
    } else if (command.signature == kSignatureAhci || command.signature == kSignatureIde0) {
      done.notes.push_back(fmt::format("\"{}\" in a message of {} bytes, shorter than the 13-byte command",
                                       CommandWordText(command.signature), raw.size));
      // Clearing the signature keeps CheckRequest from expecting records of a truncated command. A
      // short UREG message keeps its signature, as it needs no further fields.
      command.signature = 0;
    }
  }
  FinishSmi(handlers_before, result, command, done);
}

// The records a request made are known only once the step is over: the checks wait for Compare.
void Runner::FinishSmi(size_t handlers_before, const SmiResult& result, const SaveCommand& command, StepReport& done) {
  done.status = result.status;
  done.handlers_called = result.handlers_called;
  done.smi_counts = platform_->LastSmiCounts();
  scope_.reach = StepScope::Reach::kRequest;
  // The scope holds a pointer into the platform rather than a copy, and null when the platform has
  // no counts for this request.
  scope_.copy_writes = done.smi_counts ? &platform_->LastSmiCopyWrites() : nullptr;
  pending_request_ = PendingRequest{command, result, handlers_before};
}

// Picks the checks by signature once the step's guard calls and records are known. An unrecognized
// signature that did reach a handler gets no further note.
void Runner::CheckRequest(const PendingRequest& request, StepReport& done, const PrivateDataBefore& before) {
  const SaveCommand& command = request.command;
  const size_t handlers = request.result.handlers_called;
  size_t validated = 0;
  for (const GuardCall& call : done.guard_calls) validated += call.kind == GuardCall::kValidateBuffer;
  // A copy of the driver that found no buffer guard when it loaded answers EFI_SUCCESS and does nothing.
  if (handlers != 0 && validated < handlers) {
    // With three handlers called and one validation, the text reads "2 of the 3 handlers called";
    // a lone handler is named without numbers.
    done.warnings.push_back(fmt::format(
        "{} consulted no buffer guard: a copy of the driver that found none when it loaded answers every request "
        "with EFI_SUCCESS and does nothing",
        handlers == 1 ? std::string("the handler")
                      : fmt::format("{} of the {} handlers called", handlers - validated, handlers)));
  }
  if (command.signature == kSignatureAhci || command.signature == kSignatureIde0) {
    CheckSaveCommand(command, request.result, done, before);
  } else if (handlers == 0) {
    // Save commands have their own warning for this in CheckSaveCommand, so the note covers only
    // the other requests.
    done.notes.push_back("no handler is registered under the driver's GUID");
  } else if (command.signature == kSignatureUreg) {
    size_t now = platform_->SmiHandlerCount(gSataS3SaveSmiHandlerGuid);
    // Any drop counts as unregistered, even with copies left: 2 before and 1 now gives "1 handler
    // left".
    if (now < request.handlers_before) {
      done.notes.push_back(fmt::format("the handler is unregistered: {} handler{} left under the driver's GUID", now,
                                       now == 1 ? "" : "s"));
    } else {
      done.notes.push_back("the handler is still registered");
    }
  }
}

}  // namespace s3sim::tool
