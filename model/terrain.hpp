// The soil columns of every cell. The topsoil and the subsoil are held as one array per amount
// (structure of arrays), each indexed like the other grids (x * size_y + y): the topsoil's rock
// classes 0 to 3 and its organic matter, then the subsoil's likewise, one after another in one block,
// `stride` values apart, in the order of the companion's soil arrays. The bedrock layers of all cells
// lie in one store, each cell's together and in grid order; their number never changes after set-up,
// and a worn-out layer stays with height 0 or below. A cell's column is read and written through
// HorizonAt, which has the members of a Horizon record: topsoil, subsoil, bedrock (its first layer)
// and layer_count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/array_block.hpp"
#include "model/grid.hpp"
#include "model/records.hpp"
#include "model/soil_at.hpp"

namespace tellon {

// Where each layer's arrays start in the block, in arrays.
struct SoilArrays {
    static constexpr int TOPSOIL = 0;  // rock classes 0 to 3, then organic matter
    static constexpr int SUBSOIL = 5;  // likewise
    static constexpr int COUNT = 10;
};

// The soil column of one cell. D is double, or const double for one that is only read. Arithmetic
// that changes a column amount by amount works on a Horizon read from it once and written back once:
// its amounts then stay in registers, where amounts a run-time stride apart could be one another for
// all the compiler knows, and each change would read the others again.
template <class D>
struct HorizonAt {
    using Layer = std::conditional_t<std::is_const_v<D>, const Bedrock, Bedrock>;

    HorizonAt(D* cell, size_t stride, Layer* first_layer, uint32_t layers)
        : topsoil(cell + SoilArrays::TOPSOIL * stride, stride),
          subsoil(cell + SoilArrays::SUBSOIL * stride, stride),
          bedrock(first_layer),
          layer_count(layers)
    {
    }
    HorizonAt(const HorizonAt&) = default;
    template <class Other>
    HorizonAt(const HorizonAt<Other>& other)
        : topsoil(other.topsoil), subsoil(other.subsoil), bedrock(other.bedrock), layer_count(other.layer_count)
    {
    }
    HorizonAt& operator=(const HorizonAt&) = delete;

    operator Horizon() const
        requires(!std::is_const_v<D>)
    {
        return Horizon{topsoil, subsoil, bedrock, layer_count};
    }
    // Writes the column's soil layers; its layers are changed where they lie, through `bedrock`.
    const HorizonAt& operator=(const Horizon& column) const
    {
        topsoil = column.topsoil;
        subsoil = column.subsoil;
        return *this;
    }

    SoilAt<D> topsoil;
    SoilAt<D> subsoil;
    Layer* bedrock;
    uint32_t layer_count;
};

using HorizonRef = HorizonAt<double>;
using ConstHorizonRef = HorizonAt<const double>;

// The soil layers' arrays, at their SoilArrays positions, are the block's.
class Terrain : public ArrayBlock {
public:
    Terrain() = default;
    // All cells without soil and without layers, with between(count) after each stretch of values
    // filled, as Grid fills; an exception from between leaves no terrain behind.
    template <class Between>
    Terrain(GridShape shape, Between between)
        : ArrayBlock(shape, SoilArrays::COUNT, between), first_layer_(shape.cells() + 1, 0)
    {
    }
    explicit Terrain(GridShape shape) : Terrain(shape, [](size_t) {}) {}

    HorizonRef operator[](size_t i)
    {
        return HorizonRef(array(0) + i, stride(), layers_.data() + first_layer_[i], layer_count(i));
    }
    ConstHorizonRef operator[](size_t i) const
    {
        return ConstHorizonRef(array(0) + i, stride(), layers_.data() + first_layer_[i], layer_count(i));
    }
    HorizonRef operator()(uint32_t x, uint32_t y) { return (*this)[shape().index(x, y)]; }
    ConstHorizonRef operator()(uint32_t x, uint32_t y) const { return (*this)[shape().index(x, y)]; }

    // Gives the cells their layers: cell i has layers[first_layer[i]] up to layers[first_layer[i + 1]],
    // first_layer having an entry for every cell and a last one of layers.size().
    void set_layers(std::vector<Bedrock> layers, std::vector<size_t> first_layer)
    {
        layers_ = std::move(layers);
        first_layer_ = std::move(first_layer);
    }
    // The layers of all cells, cell by cell in grid order.
    std::vector<Bedrock>& layers() { return layers_; }
    const std::vector<Bedrock>& layers() const { return layers_; }

private:
    uint32_t layer_count(size_t i) const { return uint32_t(first_layer_[i + 1] - first_layer_[i]); }

    std::vector<Bedrock> layers_;
    std::vector<size_t> first_layer_;  // of every cell, and one past the last cell's
};

}  // namespace tellon
