#pragma once
// The records the read tools answer with: smaller than the page's records of the same rows,
// only what the model needs to name things and reason about cost and results.

#include <span>

#include <boost/json/value.hpp>

#include "core/files/documents.hpp"
#include "core/models/records.hpp"
#include "core/repo/assets.hpp"

namespace quorvella_core::film::records {

// A run of pictures the person added, or one that generated them, with its pictures.
boost::json::value run(const models::Run& run);
boost::json::value image(const models::Image& image);
boost::json::value file(const files::ProjectFile& file);
boost::json::value scene(const models::Scene& scene);
boost::json::value variant(const repo::assets::VariantView& variant);
boost::json::value asset(const repo::assets::AssetView& asset);
// {"kinds", "note"}: one kind record per asset-kind folder, each with its assets.
boost::json::value library(std::span<const models::Scene> folders, std::span<const repo::assets::AssetView> assets);

}  // namespace quorvella_core::film::records
