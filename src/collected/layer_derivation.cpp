/*
 * Holds one process-wide layer deriver in a function-local static. Setting replaces the deriver,
 * and deriving with none set yields nothing.
 */
#include "collected/layer_derivation.h"

#include <utility>

namespace collected {
namespace {

LayerDeriver& deriver() {
  static LayerDeriver instance;
  return instance;
}

}  // namespace

void setLayerDeriver(LayerDeriver newDeriver) {
  deriver() = std::move(newDeriver);
}

std::optional<DerivedLayers> deriveLayers(storage::Db& db, const StoredSnapshot& snapshot) {
  if (!deriver()) return std::nullopt;
  return deriver()(db, snapshot);
}

}  // namespace collected
