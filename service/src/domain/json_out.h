// Shared shapes of the domain's JSON answers: lists are always arrays (never null), and paged lists
// carry "items", "page", "page_size" and "total".
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/paging.h"

namespace tovana::domain {

template <typename T, typename F>
nlohmann::ordered_json jsonArray(const std::vector<T>& items, F&& each) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& item : items) a.push_back(each(item));
  return a;
}

template <typename T>
nlohmann::ordered_json jsonArray(const std::vector<T>& items) {
  return jsonArray(items, [](const T& item) { return nlohmann::ordered_json(item); });
}

inline nlohmann::ordered_json pageJSON(nlohmann::ordered_json items, int64_t page, int64_t pageSize, int64_t total) {
  return {{"items", std::move(items)}, {"page", page}, {"page_size", pageSize}, {"total", total}};
}

// A page record with each item in its own toJSON form.
template <typename T>
nlohmann::ordered_json pageJSON(const PageOf<T>& p) {
  return pageJSON(jsonArray(p.Items, [](const T& item) { return toJSON(item); }), p.Page, p.PageSize, p.Total);
}

}  // namespace tovana::domain
