// The devices' update decision as a pure function of what one check knows. The decision asks for the table
// answers it needs one at a time (so a check runs exactly the statements its case needs, in the order it
// needs them); the caller gathers each answer into the facts and decides again until the plan is complete.
// Facts and plan are plain data, so a check can be logged or stored as it was decided.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vela/version.h"

namespace fwmgr::internal {

// A repository version name: model[_fmodel]_ver.
struct ArtModel {
  std::string model;
  std::string fmodel;
  std::string ver;
  std::string String() const;
};

// One table answer: the row's text, nothing when there was no row.
using Row = std::optional<std::string>;

// The part versions of one full version for the device's model. The AP row is only looked for when the MCU
// row exists, so a missing MCU row leaves ap without meaning.
struct PartRows {
  Row mcu;
  Row ap;
};

// A staged rollout of a public version as the decision sees it: devices whose place lies below inBelow (basis
// points) are in; the others are offered what they would be offered were the version not public, which is
// prev (empty when no version was public before it).
struct Gate {
  int inBelow = 0;
  std::string prev;
};
// Gates by the full version as the public row spells it.
using Gates = std::map<std::string, Gate>;

// A device's place in the rollout of a version, 0..9999: stable per serial and version, so that raising the
// share takes in new devices and keeps the ones in.
int Place(std::string_view serial, std::string_view ver);

struct Facts {
  std::string serial;  // the board serial, printed
  std::string model;   // its model
  std::string fmodel;  // the firmware model named by the device
  // "mcu", "rom" and "app", each when reported, in printed form.
  std::map<std::string, std::string> reported;
  std::string target;  // the target named by the device, printed; empty when it named none
  // The rollouts in force when the check began; none: no version is rolled out in stages.
  std::shared_ptr<const Gates> gates;

  // Table answers, each present once the decision has asked for it.
  std::optional<Row> gray;    // the device's gray-release version
  std::optional<Row> pub;     // the newest public version for the model
  std::optional<Row> previous;  // the gate's previous version, when it has parts for the model
  std::optional<Row> latest;  // the version of the model whose release was updated last
  std::optional<PartRows> targetParts;
  std::optional<std::string> current;  // the device's full version; a refused lookup ends the check
  std::optional<std::vector<std::string>> interims;  // the interim versions other than current and target
  std::optional<PartRows> stepParts;
};

// The answer the decision waits for.
enum class Ask { Nothing, Gray, Public, Previous, Latest, TargetParts, Current, Interims, StepParts };

// Why the plan is what it is.
enum class Outcome {
  Undecided,        // waiting for an answer
  NoPublicVersion,  // no gray row and no public version for the model
  NoVersion,        // no version of the model at all
  NoMcuPart,        // the version (full) has no MCU part for the model and firmware model
  NoApPart,         // the version (full) has no AP part
  UpToDate,         // the device runs the target's images already
  OnTarget,         // the device's full version is the target
  Step,             // the images of the next step
};

// One image the device should fetch.
struct Image {
  std::string key;        // "mcu", "rom" or "app": the part of the answer it fills
  std::string partType;   // "mcu" or "ap"
  std::string imageType;  // "ota", "rom" or "app"
  ArtModel art;
};

struct Plan {
  Ask ask = Ask::Nothing;  // the answer to gather before deciding again; Nothing once complete
  Outcome outcome = Outcome::Undecided;
  std::string target;   // once chosen
  std::string current;  // once known
  std::string step;     // once computed
  // The answer: the full version to run next (or the target), whether it is the target, and the images,
  // in the order mcu, rom, app. No images at all (rather than none due) when the check stops before a step.
  std::string full;
  bool final = false;
  std::optional<std::vector<Image>> images;
};

Plan Decide(const Facts& facts);

// The next version from current towards target through the interim versions (current != target).
vela::Version UpgradeStep(const vela::Version& current, const vela::Version& target,
                          std::vector<vela::Version> interims);

// The part types of the images, each once, in the images' order.
std::vector<std::string> PartTypes(const std::vector<Image>& images);

std::string_view Name(Ask ask);
std::string_view Name(Outcome outcome);

}  // namespace fwmgr::internal
