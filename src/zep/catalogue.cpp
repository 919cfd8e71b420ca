/*
 * Describes the registered endpoints as JSON and serves that description as an API of its own.
 * Specs picks handlers from the registry by endpoint and method, and describe turns each into one
 * object with its texts formatted by the given printer. The catalogue action calls Specs and then
 * either gathers the tags or filters the descriptions by tag. NewCatalogue ties that action to its
 * parameters and a sample reply.
 */
#include "zep/catalogue.h"

#include <algorithm>
#include <set>

#include "base/ascii.h"

namespace zep {
namespace {

// An endpoint's "{name}" placeholders, lower case.
std::set<std::string> placeholders(const std::string& endpoint) {
  // "/users/{ID}/posts/{pid}" gives "id" and "pid". An opening brace without a closing one ends
  // the scan, and the names found so far are kept.
  std::set<std::string> out;
  std::size_t pos = 0;
  while ((pos = endpoint.find('{', pos)) != std::string::npos) {
    auto end = endpoint.find('}', pos);
    if (end == std::string::npos) break;
    out.insert(NormaliseName(endpoint.substr(pos + 1, end - pos - 1)));
    pos = end + 1;
  }
  return out;
}

Json describe(const std::string& endpoint, const Handler& h, const Printer* p) {
  Json d = Json::object();
  // Empty parts are left out of the object, so code that reads "tags", "help", "params" or
  // "output" must first test that the key is there.
  if (!h.Tags().empty()) d["tags"] = h.Tags();
  d["endpoint"] = endpoint;
  d["method"] = h.Method();
  if (auto help = Paragraphs(h.Help().Format(p)); !help.empty()) d["help"] = help;
  auto required = placeholders(endpoint);
  Json params = Json::array();
  for (const auto& [name, param] : h.Params()) {  // the map keeps names in ascending order
    Json ps = Json::object();
    if (auto def = param->Default()) ps["default"] = *def;
    ps["name"] = name;
    ps["type"] = std::string(param->TypeName());
    if (auto rules = param->Rules(p); !rules.empty()) ps["rules"] = rules;
    if (auto help = param->Help(p); !help.empty()) ps["help"] = help;
    // A parameter that stands in the path is reported as required whatever its own flag says,
    // since the endpoint cannot be written without it.
    ps["required"] = param->Required() || required.count(name) > 0;
    params.push_back(std::move(ps));
  }
  if (!params.empty()) d["params"] = std::move(params);
  std::vector<const Reply*> outputs;
  for (const auto& r : h.Outputs()) outputs.push_back(&r);
  // Sorting pointers leaves the replies themselves in place, and the stable sort keeps those with
  // the same code in their declared order.
  std::stable_sort(outputs.begin(), outputs.end(), [](const Reply* a, const Reply* b) { return a->Code < b->Code; });
  Json out = Json::array();
  for (const Reply* r : outputs) {
    out.push_back({{"spec", r->ToJSON()}, {"mime", r->Raw ? r->Mime() : "application/json"}, {"raw", r->Raw}});
  }
  if (!out.empty()) d["output"] = std::move(out);
  return d;
}

}  // namespace

Json Specs(const std::string& endpoint, const std::string& method, const Printer* p) {
  auto registry = Registry();
  // One exact match switches the prefix search off: with "/api" and "/api/v2" registered, "/api"
  // yields the first alone, while "/ap" yields both.
  bool exact = std::any_of(registry.begin(), registry.end(), [&](const auto& e) { return e.first == endpoint; });
  struct Item {
    std::string endpoint;
    std::string method;
    Json desc;
  };
  std::vector<Item> items;
  for (const auto& [pattern, api] : registry) {
    // compare looks at the first endpoint.size() characters, so an empty endpoint matches each
    // pattern and a pattern shorter than endpoint never matches.
    if (exact ? pattern != endpoint : pattern.compare(0, endpoint.size(), endpoint) != 0) continue;
    for (const auto& [m, h] : api->Handlers()) {
      if (h.IsHidden() || (!method.empty() && m != method)) continue;
      items.push_back({pattern, m, describe(pattern, h, p)});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.endpoint != b.endpoint ? a.endpoint < b.endpoint : a.method < b.method;
  });
  Json list = Json::array();
  for (auto& i : items) list.push_back(std::move(i.desc));
  return list;
}

namespace {

Result catalogue(Args& args, ResponseWriter&, Request&) {
  const Printer* p = args.I18N();
  if (args.Get<bool>("tagsonly")) {
    // The tags come from the whole catalogue; the other parameters are not read on this path.
    Json all = Specs("", "", p);
    std::map<std::string, std::vector<std::string>> tags;
    for (const auto& d : all) {
      if (!d.contains("tags")) continue;
      for (const auto& [cat, values] : d["tags"].items()) {
        auto& list = tags[cat];
        for (const auto& v : values) {
          auto s = v.get<std::string>();
          // Drops repeats and keeps the tags of a category in the order they first appear.
          if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
        }
      }
    }
    Json answer = Json::array();
    // The answer is an array around a single object, such as [{"category1": ["tag1", "tag2"]}].
    // Without tags it is an empty array with code 200, not a 404.
    if (!tags.empty()) answer.push_back(tags);
    return Reply::New(200).WithData(std::move(answer));
  }
  std::vector<std::pair<std::string, std::string>> filter;
  std::string tagsText = args.Get<std::string>("tags");
  bool filtered = !tagsText.empty();
  if (filtered) {
    std::size_t start = 0;
    // After the last item start is moved past the size, which ends the loop. The "<=" lets an item
    // after a trailing comma still be read, as an empty one.
    while (start <= tagsText.size()) {
      auto end = tagsText.find(',', start);
      std::string item = tagsText.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? tagsText.size() + 1 : end + 1;
      auto colon = item.find(':');
      auto trim = [](std::string_view s) { return std::string(base::TrimASCII(s, base::kLineSpace)); };
      if (colon == std::string::npos) {
        // An item without a colon gets the empty category. "Category1:Tag1, tag3" becomes
        // ("category1", "Tag1") and ("", "tag3"): categories are lower-cased, values keep their
        // case.
        filter.emplace_back("", trim(item));
      } else {
        filter.emplace_back(NormaliseName(item.substr(0, colon)), trim(item.substr(colon + 1)));
      }
    }
  }
  Json specs = Specs(args.Get<std::string>("endpoint"), args.Get<std::string>("method"), p);
  Json list = Json::array();
  for (const auto& d : specs) {
    if (filtered) {
      bool keep = false;
      for (const auto& [cat, value] : filter) {
        // d is const, and operator[] on a const JSON object must not be given a missing key, so
        // both levels are tested before they are read.
        if (!d.contains("tags") || !d["tags"].contains(cat)) continue;
        const auto& values = d["tags"][cat];
        // One matching filter is enough to keep the entry. An empty value, as in "category1:",
        // accepts any tag of that category.
        if (value.empty() || std::find(values.begin(), values.end(), value) != values.end()) {
          keep = true;
          break;
        }
      }
      if (!keep) continue;
    }
    list.push_back(d);
  }
  if (list.empty()) return Reply::New(404).WithHelp("No matching endpoint");
  return Reply::New(200).WithData(std::move(list));
}

}  // namespace

std::shared_ptr<API> NewCatalogue(bool debug) {
  auto api = API::New("/api");
  // A sample in the shape describe produces, written by hand. A key added or renamed in describe
  // has to be changed here as well.
  Json example = Json::array({{
      {"endpoint", "/api/endpoint"},
      {"method", "GET"},
      {"help", {"Describe API usage"}},
      {"params",
       {{{"name", "city"},
         {"type", "string"},
         {"required", true},
         {"default", ""},
         {"rules", {"describe param rules"}},
         {"help", {"describe param"}}}}},
      {"output",
       {{{"mime", "application/json"},
         {"raw", false},
         {"spec",
          {{"code", 200},
           {"data", {"data returned", "can be any format", "supported by JSON"}},
           {"mesg", "describe output data"}}}}}},
      {"tags", {{"category1", {"tag1", "tag2"}}}},
  }});
  Handler h("GET");
  h.WithHelp("List of available APIs")
      .WithParams(NewParam<std::string>("endpoint")
                      .WithHelp("API Path")
                      .WithRules({TextHasPrefix("/").WithDesc("Must start with `/`")}),
                  NewParam<std::string>("method")
                      .WithHelp("HTTP Method")
                      .WithRules({TextIsOneOf({"GET", "POST", "DELETE"}).WithDesc("GET/POST/DELETE (case-insensitive)")}),
                  NewParam<std::string>("tags").WithHelp("Filter tags (CSV)"),
                  NewParam<bool>("tagsonly").WithHelp("Get all tags only (ignore other params)"))
      .WithActions({catalogue})
      .WithOutput({Reply::New(200).WithData(example).WithHelp("List of APIs")});
  // In a NetRange this network holds every IPv4 address, also in its IPv4-mapped IPv6 form. Of the
  // other IPv6 addresses Contains accepts loopback alone.
  if (debug) h.WithTrustedRange(std::make_shared<NetRange>(std::vector<std::string>{"0.0.0.0/0"}), true);
  api->Handle(std::move(h)).EnableGZIP();
  return api;
}

}  // namespace zep
