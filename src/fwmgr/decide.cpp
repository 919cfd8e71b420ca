// The update decision: the target, the device's full version, the next step through the interim versions and
// the images of that step the device does not run yet.
#include "fwmgr/internal/decide.h"

#include <openssl/evp.h>

#include <algorithm>

namespace fwmgr::internal {

namespace {

bool sameVersion(const std::string& a, const std::string& b) {
  return vela::ParseVersion(a) == vela::ParseVersion(b);
}

// An image not reported counts as the empty version, which always differs.
std::string reportedVer(const Facts& f, const char* key) {
  auto it = f.reported.find(key);
  return it == f.reported.end() ? std::string() : it->second;
}

// The images of a version's parts that differ from what the device reports. The AP part is due when either of
// its two images differs: a device whose app is current but whose rom is not still needs the rom.
std::vector<Image> dueImages(const Facts& f, const std::string& mcu, const std::string& ap) {
  std::vector<Image> out;
  if (mcu != reportedVer(f, "mcu")) out.push_back({"mcu", "mcu", "ota", {f.model, f.fmodel, mcu}});
  if (ap != reportedVer(f, "rom")) out.push_back({"rom", "ap", "rom", {"DEFAULT", "", ap}});
  if (ap != reportedVer(f, "app")) out.push_back({"app", "ap", "app", {"DEFAULT", "", ap}});
  return out;
}

Plan asking(Plan p, Ask ask) {
  p.ask = ask;
  return p;
}

Plan stopped(Plan p, Outcome outcome) {
  p.outcome = outcome;
  return p;
}

// Nothing when the version has both parts; otherwise why not.
std::optional<Outcome> missingPart(const PartRows& rows) {
  if (!rows.mcu) return Outcome::NoMcuPart;
  if (!rows.ap) return Outcome::NoApPart;
  return std::nullopt;
}

// The public version's gate for this device: the version to offer instead, empty when the device is in (or
// the version has no rollout). Asks for the previous version's rows when the device is out.
struct Held {
  bool out = false;
  std::optional<Ask> ask;
};

Held heldBack(const Facts& f, const std::string& pub) {
  if (!f.gates) return {};
  auto it = f.gates->find(pub);
  if (it == f.gates->end()) return {};
  if (Place(f.serial, pub) < it->second.inBelow) return {};
  if (!it->second.prev.empty() && !f.previous) return {true, Ask::Previous};
  return {true, std::nullopt};
}

}  // namespace

int Place(std::string_view serial, std::string_view ver) {
  // Serials end in a running number within a batch. The batch (everything before that number) and the version
  // are digested into an offset, and the number steps from it by the golden ratio of 2^32: consecutive
  // numbers then fill every share evenly, where a digest of the whole serial would only be even on average.
  std::size_t digits = 0;
  while (digits < serial.size() && digits < 18 && serial[serial.size() - 1 - digits] >= '0' &&
         serial[serial.size() - 1 - digits] <= '9') {
    ++digits;
  }
  std::uint64_t number = 0;
  for (char c : serial.substr(serial.size() - digits)) number = number * 10 + static_cast<unsigned>(c - '0');
  std::string input(serial.substr(0, serial.size() - digits));
  input.push_back('\n');
  input.append(ver);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(input.data(), input.size(), sum, &len, EVP_sha256(), nullptr) != 1 || len < 4) return 0;
  std::uint32_t offset = 0;
  for (int i = 0; i < 4; ++i) offset = (offset << 8) | sum[i];
  const std::uint32_t at = offset + static_cast<std::uint32_t>(number * 2654435769u);
  return static_cast<int>((static_cast<std::uint64_t>(at) * 10000) >> 32);
}

std::string ArtModel::String() const {
  std::string out = model;
  if (!fmodel.empty()) out += "_" + fmodel;
  return out + "_" + ver;
}

vela::Version UpgradeStep(const vela::Version& current, const vela::Version& target,
                          std::vector<vela::Version> interims) {
  std::vector<vela::Version> all = std::move(interims);
  all.push_back(current);
  all.push_back(target);
  std::stable_sort(all.begin(), all.end());
  auto firstNotBelow = [&](const vela::Version& v) {
    return static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), v) - all.begin());
  };
  const std::size_t i = firstNotBelow(current);
  const std::size_t j = firstNotBelow(target);
  if (i == j) return target;  // equal versions: nothing lies between them
  return i < j ? all[i + 1] : all[i - 1];
}

Plan Decide(const Facts& f) {
  Plan p;
  p.target = f.target;
  if (p.target.empty()) {
    if (!f.gray) return asking(p, Ask::Gray);
    if (*f.gray) {
      p.target = **f.gray;
    } else {
      if (!f.pub) return asking(p, Ask::Public);
      if (!*f.pub) return stopped(p, Outcome::NoPublicVersion);
      p.target = **f.pub;
      // Out of the rollout's stage: the version public before this one, as if this one were not public.
      const Held held = heldBack(f, p.target);
      if (held.ask) return asking(p, *held.ask);
      if (held.out) {
        if (!f.previous || !*f.previous) return stopped(p, Outcome::NoPublicVersion);
        p.target = **f.previous;
      }
    }
    // A gray row or a public version may name the empty version: the one updated last stands in.
    if (p.target.empty()) {
      if (!f.latest) return asking(p, Ask::Latest);
      if (!*f.latest) return stopped(p, Outcome::NoVersion);
      p.target = **f.latest;
    }
  }
  p.full = p.target;

  if (!f.targetParts) return asking(p, Ask::TargetParts);
  if (auto why = missingPart(*f.targetParts)) return stopped(p, *why);
  if (dueImages(f, *f.targetParts->mcu, *f.targetParts->ap).empty()) return stopped(p, Outcome::UpToDate);

  if (!f.current) return asking(p, Ask::Current);
  p.current = *f.current;
  // Compared as versions: a target written without its patch number is still the version the device runs.
  if (sameVersion(p.current, p.target)) return stopped(p, Outcome::OnTarget);

  if (!f.interims) return asking(p, Ask::Interims);
  const vela::Version c = vela::ParseVersion(p.current);
  const vela::Version t = vela::ParseVersion(p.target);
  std::vector<vela::Version> interims;
  for (const auto& text : *f.interims) {
    const vela::Version v = vela::ParseVersion(text);
    // Another spelling of the current or target version is that version, not a step.
    if (v != c && v != t) interims.push_back(v);
  }
  p.step = UpgradeStep(c, t, std::move(interims)).String();
  p.full = p.step;
  p.final = sameVersion(p.step, p.target);

  if (!f.stepParts) return asking(p, Ask::StepParts);
  p.images.emplace();
  if (auto why = missingPart(*f.stepParts)) return stopped(p, *why);
  *p.images = dueImages(f, *f.stepParts->mcu, *f.stepParts->ap);
  return stopped(p, Outcome::Step);
}

std::vector<std::string> PartTypes(const std::vector<Image>& images) {
  std::vector<std::string> out;
  for (const auto& image : images) {
    if (std::find(out.begin(), out.end(), image.partType) == out.end()) out.push_back(image.partType);
  }
  return out;
}

std::string_view Name(Ask ask) {
  switch (ask) {
    case Ask::Nothing:
      return "nothing";
    case Ask::Gray:
      return "gray";
    case Ask::Public:
      return "public";
    case Ask::Previous:
      return "previous";
    case Ask::Latest:
      return "latest";
    case Ask::TargetParts:
      return "target-parts";
    case Ask::Current:
      return "current";
    case Ask::Interims:
      return "interims";
    case Ask::StepParts:
      return "step-parts";
  }
  return "?";
}

std::string_view Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Undecided:
      return "undecided";
    case Outcome::NoPublicVersion:
      return "no-public-version";
    case Outcome::NoVersion:
      return "no-version";
    case Outcome::NoMcuPart:
      return "no-mcu-part";
    case Outcome::NoApPart:
      return "no-ap-part";
    case Outcome::UpToDate:
      return "up-to-date";
    case Outcome::OnTarget:
      return "on-target";
    case Outcome::Step:
      return "step";
  }
  return "?";
}

}  // namespace fwmgr::internal
