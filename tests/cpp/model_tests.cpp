// Unit tests of the soil-column operations and the soil and water arithmetic.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "model/grid.hpp"
#include "model/horizon.hpp"
#include "tests/cpp/harness.hpp"

using namespace tellon;

namespace {

// Prints every component with 17 digits, so even a difference in the last bit that fails an exact
// check shows up in the message.
std::string soil_text(const Soil& s)
{
    return "(organic " + number(s.organic) + ", rocks " + number(s.rocks[0]) + " " + number(s.rocks[1]) + " " +
           number(s.rocks[2]) + " " + number(s.rocks[3]) + ")";
}

// Compares all five components but reports at most once, with both soils in full. A NaN in either
// soil makes its comparison false and so fails the check, even at a tolerance of 0.0.
void check_soil(const Soil& got, const Soil& want, double tolerance, const char* expr, const char* file, int line)
{
    bool same = std::fabs(got.organic - want.organic) <= tolerance;
    for (int i = 0; i < 4; ++i) same = same && std::fabs(got.rocks[i] - want.rocks[i]) <= tolerance;
    if (!same) report(file, line, std::string(expr) + " = " + soil_text(got) + ", want " + soil_text(want));
}

}  // namespace

// Tolerance 0.0 asks for equal values. That works where amounts and shares are sums of powers of
// two, or where both sides round alike; CHECK_SOIL_NEAR is for shares such as 0.3 that binary
// cannot hold.
#define CHECK_SOIL(got, want) check_soil((got), (want), 0.0, #got, __FILE__, __LINE__)
#define CHECK_SOIL_NEAR(got, want) check_soil((got), (want), 1e-14, #got, __FILE__, __LINE__)

namespace {

// A soil column that owns its layer list.
struct Column {
    // Must stay before `horizon`: members are initialised in this order, and the horizon takes its
    // pointer and count from the vector after the bedrock has been moved in.
    std::vector<Bedrock> layers;
    Horizon horizon;

    Column(Soil topsoil, Soil subsoil, std::vector<Bedrock> bedrock)
        : layers(std::move(bedrock)), horizon{topsoil, subsoil, layers.data(), uint32_t(layers.size())}
    {
    }
    // The horizon points into this object's own vector, so a copied one would go on pointing at
    // the layers of the column it came from.
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
};

// Works out the expected share by plain multiplication, without soil_fraction and its cap, so the
// expectation does not lean on the code under test.
Soil scaled(const Soil& s, double f) { return new_soil(s.organic * f, s.rocks[0] * f, s.rocks[1] * f, s.rocks[2] * f, s.rocks[3] * f); }

Soil sum(const Soil& a, const Soil& b)
{
    // add_to_soil changes its first argument, so the sum is built in a copy and the shared
    // constants stay as they are.
    Soil s = a;
    add_to_soil(s, b);
    return s;
}

// Height 1.0 exactly, every share a power of two.
const Soil UNIT_TOPSOIL = new_soil(0.25, 0.125, 0.125, 0.25, 0.25);
// Height 4.0 exactly.
const Soil FOUR_SUBSOIL = new_soil(1.0, 1.0, 1.0, 0.5, 0.5);

}  // namespace

// ---- organize_horizon ---------------------------------------------------------------------------

TEST(organize_horizon_moves_the_excess_share_of_every_topsoil_component_down)
{
    Column c(UNIT_TOPSOIL, new_soil(1.0, 0.0, 0.0, 0.0, 1.0), {{10.0, 0}});
    organize_horizon(c.horizon, 0.8);
    // 1.0 + 0.8 - 1.5 = 0.3 of the topsoil of height 1.0 moves.
    CHECK_SOIL_NEAR(c.horizon.topsoil, scaled(UNIT_TOPSOIL, 0.7));
    // What the topsoil loses the subsoil gains: 2.0 + 0.3 below and 0.7 above still make 3.0.
    CHECK_SOIL_NEAR(c.horizon.subsoil, sum(new_soil(1.0, 0.0, 0.0, 0.0, 1.0), scaled(UNIT_TOPSOIL, 0.3)));
    CHECK_NEAR(get_soil_height(c.horizon.topsoil), 0.7, 1e-15);
    CHECK_EQ(c.layers[0].height, 10.0);
}

TEST(organize_horizon_moves_the_whole_topsoil_when_the_new_material_alone_overfills_it)
{
    Column c(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    // The excess, 1.0 + 2.0 - 1.5 = 1.5, is more than the topsoil's height of 1.0, so the share
    // moved has to stop at the whole.
    organize_horizon(c.horizon, 2.0);
    CHECK_SOIL(c.horizon.topsoil, EMPTY_SOIL);
    CHECK_SOIL(c.horizon.subsoil, sum(FOUR_SUBSOIL, UNIT_TOPSOIL));
}

TEST(organize_horizon_changes_nothing_when_the_material_fits_or_the_topsoil_is_empty)
{
    Column exact_fit(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    organize_horizon(exact_fit.horizon, 0.5);  // 1.0 + 0.5 is not above 1.5
    CHECK_SOIL(exact_fit.horizon.topsoil, UNIT_TOPSOIL);
    CHECK_SOIL(exact_fit.horizon.subsoil, FOUR_SUBSOIL);

    Column empty(EMPTY_SOIL, FOUR_SUBSOIL, {{10.0, 0}});
    // Here the excess is 0.0 + 2.0 - 1.5 = 0.5, but a topsoil of height 0 has no share to give; a
    // division by that height would show up as NaN in the exact checks.
    organize_horizon(empty.horizon, 2.0);
    CHECK_SOIL(empty.horizon.topsoil, EMPTY_SOIL);
    CHECK_SOIL(empty.horizon.subsoil, FOUR_SUBSOIL);
}

// ---- deposit_soil -------------------------------------------------------------------------------

TEST(deposit_soil_pushes_the_old_topsoil_down_and_keeps_the_deposit_on_top)
{
    const Soil deposit = new_soil(0.0, 0.0, 1.0, 0.0, 1.0);  // height 2.0
    Column c(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    deposit_soil(c.horizon, deposit);
    // The old topsoil goes down whole, then 0.5 / 2.0 of the deposit follows it.
    CHECK_SOIL(c.horizon.topsoil, scaled(deposit, 0.75));
    // The column held 1.0 + 4.0 and received 2.0; afterwards it has 1.5 on top and 4.0 + 1.0 + 0.5
    // = 5.5 below, so nothing is lost.
    CHECK_SOIL(c.horizon.subsoil, sum(sum(FOUR_SUBSOIL, UNIT_TOPSOIL), scaled(deposit, 0.25)));
    CHECK_EQ(get_soil_height(c.horizon.topsoil), 1.5);
    CHECK_EQ(c.layers[0].height, 10.0);
}

TEST(deposit_soil_of_nothing_trims_a_topsoil_that_came_in_too_thick)
{
    const Soil thick = new_soil(1.0, 0.0, 0.0, 0.0, 2.0);
    Column c(thick, EMPTY_SOIL, {{10.0, 0}});
    deposit_soil(c.horizon, EMPTY_SOIL);
    // The thick topsoil is 3.0 high and 1.5 may stay, so half of each component moves down.
    CHECK_SOIL(c.horizon.topsoil, scaled(thick, 0.5));
    CHECK_SOIL(c.horizon.subsoil, scaled(thick, 0.5));
}

TEST(deposit_soil_onto_a_known_topsoil_height_does_the_same_and_keeps_the_height_the_topsoil_sum)
{
    // A deposit that fits, one that pushes the topsoil down first, and an empty one onto a topsoil
    // already too thick (trimmed after the deposit); heights that are no sums of powers of two.
    const struct {
        Soil topsoil;
        Soil deposit;
    } cases[] = {
        {new_soil(0.1, 0.2, 0.3, 0.05, 0.07), new_soil(0.0, 0.0, 0.01, 0.0, 0.0)},
        {new_soil(0.1, 0.2, 0.3, 0.05, 0.07), new_soil(0.3, 0.0, 0.7, 0.11, 0.0)},
        {new_soil(0.7, 0.3, 0.1, 0.9, 0.13), EMPTY_SOIL},
    };
    // The heights are 0.72 + 0.01 = 0.73, which fits under 1.5; 0.72 + 1.11 = 1.83, of which 0.33
    // must go down; and 2.13 with no deposit, of which 0.63 must go down.
    for (const auto& k : cases) {
        Column plain(k.topsoil, FOUR_SUBSOIL, {{10.0, 0}});
        Column carried(k.topsoil, FOUR_SUBSOIL, {{10.0, 0}});
        // Passed to the second form of deposit_soil, which updates it in place. It has to hold the
        // topsoil's current height before the call.
        double topsoil_height = get_soil_height(carried.horizon.topsoil);
        deposit_soil(plain.horizon, k.deposit);
        deposit_soil(carried.horizon, k.deposit, topsoil_height);
        CHECK_SOIL(carried.horizon.topsoil, plain.horizon.topsoil);
        CHECK_SOIL(carried.horizon.subsoil, plain.horizon.subsoil);
        // Compared exactly: the updated height must be bit for bit what adding up the new topsoil
        // gives, not merely the old height plus and minus what moved, which could round
        // differently.
        CHECK_EQ(topsoil_height, get_soil_height(carried.horizon.topsoil));
    }
}

// ---- remove_soil --------------------------------------------------------------------------------

TEST(remove_soil_past_both_soil_layers_lowers_the_first_positive_layer_below_zero)
{
    Column c(UNIT_TOPSOIL, new_soil(1.0, 0.0, 0.0, 0.0, 1.0), {{0.0, 0}, {-0.5, 1}, {3.0, 2}, {4.0, 0}});
    remove_soil(c.horizon, 7.0);
    CHECK_SOIL(c.horizon.topsoil, EMPTY_SOIL);
    CHECK_SOIL(c.horizon.subsoil, EMPTY_SOIL);
    CHECK_EQ(c.layers[0].height, 0.0);   // worn out: left alone
    CHECK_EQ(c.layers[1].height, -0.5);  // worn out: left alone
    CHECK_EQ(c.layers[2].height, -1.0);  // 3.0 - (7.0 - 1.0 - 2.0)
    // The layer above went 1.0 below zero, and that shortfall is not passed on to this one.
    CHECK_EQ(c.layers[3].height, 4.0);
}

TEST(remove_soil_takes_the_same_share_of_every_component_and_no_rock_while_soil_covers_it)
{
    Column top(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    remove_soil(top.horizon, 0.25);
    CHECK_SOIL(top.horizon.topsoil, scaled(UNIT_TOPSOIL, 0.75));
    CHECK_SOIL(top.horizon.subsoil, FOUR_SUBSOIL);
    CHECK_EQ(top.layers[0].height, 10.0);

    Column sub(EMPTY_SOIL, FOUR_SUBSOIL, {{10.0, 0}});
    // With no topsoil the whole 1.0 comes out of the subsoil's 4.0, which leaves three quarters.
    remove_soil(sub.horizon, 1.0);
    CHECK_SOIL(sub.horizon.subsoil, scaled(FOUR_SUBSOIL, 0.75));
    CHECK_EQ(sub.layers[0].height, 10.0);

    Column both(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    // The topsoil gives its whole 1.0, and the 1.0 still to remove is a quarter of the subsoil's
    // 4.0.
    remove_soil(both.horizon, 2.0);
    CHECK_SOIL(both.horizon.topsoil, EMPTY_SOIL);
    CHECK_SOIL(both.horizon.subsoil, scaled(FOUR_SUBSOIL, 0.75));
    CHECK_EQ(both.layers[0].height, 10.0);
}

TEST(remove_soil_of_zero_changes_nothing)
{
    Column c(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    remove_soil(c.horizon, 0.0);
    CHECK_SOIL(c.horizon.topsoil, UNIT_TOPSOIL);
    CHECK_SOIL(c.horizon.subsoil, FOUR_SUBSOIL);
    CHECK_EQ(c.layers[0].height, 10.0);

    Column bare(EMPTY_SOIL, EMPTY_SOIL, {{10.0, 0}});
    // No soil covers the rock here, so only the amount of 0.0 keeps the layer at exactly 10.0.
    remove_soil(bare.horizon, 0.0);
    CHECK_EQ(bare.layers[0].height, 10.0);
}

TEST(remove_soil_without_a_positive_layer_takes_nothing_from_rock_and_reads_nothing_past_the_list)
{
    // The third layer lies outside the column's list; it must stay untouched.
    Bedrock storage[3] = {{0.0, 0}, {-1.0, 1}, {5.0, 2}};
    // Built by hand because a Column always lists its whole vector. The count of 2 hides a third,
    // positive layer: a search that ran past the count would take the remaining 2.0 - 0.5 = 1.5
    // from it and leave 3.5.
    Horizon h{EMPTY_SOIL, new_soil(0.5, 0.0, 0.0, 0.0, 0.0), storage, 2};
    remove_soil(h, 2.0);
    CHECK_SOIL(h.subsoil, EMPTY_SOIL);
    CHECK_EQ(storage[0].height, 0.0);
    CHECK_EQ(storage[1].height, -1.0);
    CHECK_EQ(storage[2].height, 5.0);

    // After the topsoil's 1.0, 2.0 is still to be removed, but the list is null with a count of 0,
    // so the pointer must not be read.
    Horizon no_layers{UNIT_TOPSOIL, EMPTY_SOIL, nullptr, 0};
    remove_soil(no_layers, 3.0);
    CHECK_SOIL(no_layers.topsoil, EMPTY_SOIL);
}

// ---- get_soil_sample ----------------------------------------------------------------------------

TEST(get_soil_sample_within_the_topsoil_is_that_share_of_the_topsoil)
{
    Column c(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    CHECK_SOIL(get_soil_sample(c.horizon, 0.25), scaled(UNIT_TOPSOIL, 0.25));

    // The boundary case: the topsoil is exactly as high as the sample is deep, so all of it is
    // taken and no subsoil is mixed in.
    Column exact(scaled(UNIT_TOPSOIL, 0.25), FOUR_SUBSOIL, {{10.0, 0}});
    CHECK_SOIL(get_soil_sample(exact.horizon, 0.25), scaled(UNIT_TOPSOIL, 0.25));
}

TEST(get_soil_sample_below_the_topsoil_adds_the_needed_share_of_the_subsoil)
{
    Column c(UNIT_TOPSOIL, FOUR_SUBSOIL, {{10.0, 0}});
    // The topsoil supplies 1.0 of the 2.0, and the missing 1.0 is a quarter of the subsoil's 4.0.
    CHECK_SOIL(get_soil_sample(c.horizon, 2.0), sum(UNIT_TOPSOIL, scaled(FOUR_SUBSOIL, 0.25)));

    Column no_topsoil(EMPTY_SOIL, FOUR_SUBSOIL, {{10.0, 0}});
    CHECK_SOIL(get_soil_sample(no_topsoil.horizon, 2.0), scaled(FOUR_SUBSOIL, 0.5));
}

TEST(get_soil_sample_of_a_thinner_column_is_the_whole_soil_and_never_rock)
{
    Column no_subsoil(UNIT_TOPSOIL, EMPTY_SOIL, {{10.0, 0}});
    CHECK_SOIL(get_soil_sample(no_subsoil.horizon, 2.0), UNIT_TOPSOIL);

    const Soil thin = new_soil(0.25, 0.0, 0.0, 0.0, 0.25);
    // All the soil there is comes to 1.0 + 0.5 = 1.5. The sample stays that high and is not scaled
    // up to the 2.0 asked for.
    Column thin_subsoil(UNIT_TOPSOIL, thin, {{10.0, 0}});
    CHECK_SOIL(get_soil_sample(thin_subsoil.horizon, 2.0), sum(UNIT_TOPSOIL, thin));

    Column bare(EMPTY_SOIL, EMPTY_SOIL, {{10.0, 0}});
    CHECK_SOIL(get_soil_sample(bare.horizon, 0.25), EMPTY_SOIL);
}

// ---- get_soil_talus -----------------------------------------------------------------------------

TEST(get_soil_talus_of_empty_soil_is_infinite)
{
    CHECK(std::isinf(get_soil_talus(EMPTY_SOIL, 0.0)));
    CHECK(std::isinf(get_soil_talus(EMPTY_SOIL, 3.0)));
    // Normalising a mixture whose amounts add up to 0 gives the empty soil.
    CHECK(std::isinf(get_soil_talus(new_soil(1.0, -1.0, 0.0, 0.0, 0.0), 0.0)));
}

TEST(get_soil_talus_depends_on_the_mixture_not_its_amount_and_rises_with_plants)
{
    // The amounts here add up to 3.0, 2.0 or 1.0 on purpose: a talus worked out without
    // normalising first would grow with them.
    CHECK_NEAR(get_soil_talus(new_soil(3.0, 0.0, 0.0, 0.0, 0.0), 1.0), 1.5, 1e-15);
    CHECK_EQ(get_soil_talus(new_soil(3.0, 0.0, 0.0, 0.0, 0.0), 0.0), 1.25);
    CHECK_NEAR(get_soil_talus(new_soil(0.0, 2.0, 0.0, 0.0, 0.0), 0.0), 0.7, 1e-15);
    CHECK_EQ(get_soil_talus(new_soil(0.0, 0.0, 0.0, 0.5, 0.5), 0.0), 1.0);
    // Equal parts of organic matter, 1.25 by itself, and of a rock class at 1.0 give the mean,
    // 1.125.
    CHECK_NEAR(get_soil_talus(new_soil(1.0, 0.0, 0.0, 0.0, 1.0), 0.0), 1.125, 1e-15);
}

// ---- organification -----------------------------------------------------------------------------

TEST(organification_without_plants_returns_the_mixture_unchanged)
{
    // The soil comes back as it was given, still 4.0 high and not normalised.
    CHECK_SOIL(organification(FOUR_SUBSOIL, 0.0, 5.0, 1.0), FOUR_SUBSOIL);
}

TEST(organification_moves_each_rock_class_one_step_down_at_its_rate)
{
    const Soil s = new_soil(1.0, 1.0, 1.0, 1.0, 1.0);
    // k = 1 * 1 * 0.01 * 1; rates 1.0, 0.2, 0.3, 0.4.
    const Soil r = organification(s, 1.0, 1.0, 1.0);
    CHECK_NEAR(r.organic, 1.01, 1e-15);
    // A rock class gains what the next class passes down and loses what it passes on itself, here
    // 0.992 in the end. With every amount at 1.0 the changes are the bare rates times k.
    CHECK_NEAR(r.rocks[0], 1.0 + 0.002 - 0.01, 1e-15);
    CHECK_NEAR(r.rocks[1], 1.0 + 0.003 - 0.002, 1e-15);
    CHECK_NEAR(r.rocks[2], 1.0 + 0.004 - 0.003, 1e-15);
    CHECK_NEAR(r.rocks[3], 1.0 - 0.004, 1e-15);
    // Material only changes class, so the height stays 5.0; the tolerance is wider because five
    // rounded amounts are added up.
    CHECK_NEAR(get_soil_height(r), 5.0, 1e-14);
}

TEST(organification_caps_every_change_at_the_amount_it_comes_from)
{
    // Every transfer is taken from the amounts before the call. The organic part gets class 0's
    // 0.25 and ends at 0.75, without the 0.125 that class 1 passes to class 0 in the same step.
    const Soil s = new_soil(0.5, 0.25, 0.125, 0.0625, 0.03125);
    // k = 1e4: every class passes its whole amount one class down.
    CHECK_SOIL(organification(s, 1.0, 1e6, 1.0), new_soil(0.75, 0.125, 0.0625, 0.03125, 0.0));

    // Only class 0 is short: it passes 0.001 on, the others move at the full rate.
    const Soil r = organification(new_soil(1.0, 0.001, 1.0, 1.0, 1.0), 1.0, 1.0, 1.0);
    CHECK_NEAR(r.organic, 1.001, 1e-15);
    // Class 0 gives up its 0.001 and receives 0.002 from class 1. What it receives does not raise
    // its cap, or it would pass on 0.003 and end empty.
    CHECK_NEAR(r.rocks[0], 0.002, 1e-15);
    CHECK_NEAR(r.rocks[3], 0.996, 1e-15);
}

// ---- records ------------------------------------------------------------------------------------

TEST(normalized_scales_to_unit_height_and_maps_a_zero_sum_to_empty_soil)
{
    CHECK_SOIL(normalized(new_soil(1.0, 0.0, 0.5, 0.0, 0.5)), new_soil(0.5, 0.0, 0.25, 0.0, 0.25));
    CHECK_SOIL(normalized(EMPTY_SOIL), EMPTY_SOIL);
    // The components are not zero but their sum is, so dividing by the height would give
    // infinities instead of the empty soil.
    CHECK_SOIL(normalized(new_soil(1.0, -1.0, 0.0, 0.0, 0.0)), EMPTY_SOIL);
}

TEST(soil_fraction_caps_the_factor_at_one_but_not_below_zero)
{
    CHECK_SOIL(soil_fraction(FOUR_SUBSOIL, 2.0), FOUR_SUBSOIL);
    // A negative factor goes through unchanged and yields negative amounts; only the upper end is
    // limited.
    CHECK_SOIL(soil_fraction(FOUR_SUBSOIL, -0.5), scaled(FOUR_SUBSOIL, -0.5));
}

TEST(add_to_water_ignores_a_parcel_without_height)
{
    Water a{1.0, 0.5, UNIT_TOPSOIL, UNIT_TOPSOIL, 2.0, -1.0};
    // Everything but the height is filled in, so a load or velocity that slipped through would
    // show in the checks below.
    const Water b{0.0, 7.0, FOUR_SUBSOIL, FOUR_SUBSOIL, 30.0, 40.0};
    add_to_water(a, b);
    CHECK_EQ(a.height, 1.0);
    CHECK_EQ(a.previous, 0.5);
    CHECK_SOIL(a.regolith, UNIT_TOPSOIL);
    CHECK_SOIL(a.sediment, UNIT_TOPSOIL);
    CHECK_EQ(a.velocity_x, 2.0);
    CHECK_EQ(a.velocity_y, -1.0);
}

TEST(add_to_water_adds_amounts_and_weights_the_velocity_by_depth)
{
    Water a{1.0, 0.5, UNIT_TOPSOIL, EMPTY_SOIL, 2.0, 0.0};
    // Weighted by depth, the velocity is (1.0 * 2.0 + 3.0 * 6.0) / 4.0 = 5.0 along x and (1.0 *
    // 0.0 + 3.0 * 4.0) / 4.0 = 3.0 along y. The added parcel's `previous` of 9.0 is dropped.
    add_to_water(a, Water{3.0, 9.0, EMPTY_SOIL, FOUR_SUBSOIL, 6.0, 4.0});
    CHECK_EQ(a.height, 4.0);
    CHECK_EQ(a.previous, 0.5);
    CHECK_SOIL(a.regolith, UNIT_TOPSOIL);
    CHECK_SOIL(a.sediment, FOUR_SUBSOIL);
    CHECK_EQ(a.velocity_x, 5.0);
    CHECK_EQ(a.velocity_y, 3.0);

    // Dry ground has no weight in the mean, so it takes over the velocity of the incoming water
    // exactly.
    Water dry = EMPTY_WATER;
    add_to_water(dry, Water{2.0, 0.0, EMPTY_SOIL, EMPTY_SOIL, -3.0, 1.5});
    CHECK_EQ(dry.velocity_x, -3.0);
    CHECK_EQ(dry.velocity_y, 1.5);
}

TEST(water_fraction_scales_height_and_loads_but_keeps_previous_and_velocity)
{
    const Water w{2.0, 0.5, FOUR_SUBSOIL, UNIT_TOPSOIL, 3.0, -2.0};
    // The factor is capped at 1, so the height stays 2.0 instead of rising to 3.0.
    const Water whole = water_fraction(w, 1.5);
    CHECK_EQ(whole.height, 2.0);
    CHECK_SOIL(whole.regolith, FOUR_SUBSOIL);

    const Water quarter = water_fraction(w, 0.25);
    CHECK_EQ(quarter.height, 0.5);
    // Had `previous` been scaled as well, it would be 0.125 here.
    CHECK_EQ(quarter.previous, 0.5);
    CHECK_SOIL(quarter.regolith, scaled(FOUR_SUBSOIL, 0.25));
    CHECK_SOIL(quarter.sediment, scaled(UNIT_TOPSOIL, 0.25));
    CHECK_EQ(quarter.velocity_x, 3.0);
    CHECK_EQ(quarter.velocity_y, -2.0);
}

TEST(new_soil_from_bedrock_type_splits_the_amount_by_the_rock_type)
{
    // Type 1 splits into shares of 0, 0.1, 0.2 and 0.7 over the four rock classes, with nothing
    // organic.
    CHECK_SOIL(new_soil_from_bedrock_type(1, 2.0), new_soil(0.0, 0.0, 0.2, 0.4, 1.4));
    // The shares of each type must add up to 1, or turning rock into soil would create or lose
    // height.
    for (int32_t type = 0; type < 3; ++type) CHECK_NEAR(get_soil_height(new_soil_from_bedrock_type(type, 3.0)), 3.0, 1e-15);
}

TEST(mod_wraps_neighbour_coordinates_at_both_edges)
{
    // The coordinate has to be taken as signed: read as unsigned, -1 is 4294967295, whose
    // remainder by 7 is 3 and not 6.
    CHECK(mod(-1, 7) == 6u);
    CHECK(mod(7, 7) == 0u);
    CHECK(mod(3, 7) == 3u);
    CHECK(mod(-1, 1) == 0u);
    CHECK(mod(1, 1) == 0u);
}

TEST(edge_neighbors_are_the_wrapped_cells_across_the_four_edges_on_grids_down_to_one_cell)
{
    // The small shapes are the edge cases: along a side of length 1 both neighbours are the cell
    // itself, and along a side of length 2 both are the same other cell.
    for (const GridShape shape : {GridShape{1, 1}, GridShape{1, 3}, GridShape{2, 1}, GridShape{3, 4}, GridShape{5, 6}}) {
        for (uint32_t x = 0; x < shape.size_x; ++x) {
            for (uint32_t y = 0; y < shape.size_y; ++y) {
                const GridShape::EdgeNeighbors edges = shape.edge_neighbors(x, y);
                // The cast comes before the subtraction so that x = 0 gives -1, which mod wraps to
                // the last row; unsigned arithmetic would give 4294967295.
                CHECK_EQ(edges.minus_x, shape.index(mod(int32_t(x) - 1, shape.size_x), y));
                CHECK_EQ(edges.plus_x, shape.index(mod(int32_t(x) + 1, shape.size_x), y));
                CHECK_EQ(edges.minus_y, shape.index(x, mod(int32_t(y) - 1, shape.size_y)));
                CHECK_EQ(edges.plus_y, shape.index(x, mod(int32_t(y) + 1, shape.size_y)));
            }
        }
    }
}

TEST(first_positive_layer_skips_worn_out_layers)
{
    // Any height above zero counts, even 1e-300, so there is no threshold below which a layer is
    // taken as worn out.
    Column c(EMPTY_SOIL, EMPTY_SOIL, {{0.0, 0}, {-2.0, 1}, {1e-300, 2}, {5.0, 0}});
    CHECK(first_positive_layer(c.horizon) == 2);
    Column worn(EMPTY_SOIL, EMPTY_SOIL, {{0.0, 0}, {-2.0, 1}});
    // -1 stands for no positive layer, so callers must test for it before using the result as an
    // index.
    CHECK(first_positive_layer(worn.horizon) == -1);
}

// The tests have registered themselves by the time main runs, and they run in the order they stand
// in this file; the exit code is 1 if a check failed.
int main() { return run_all_tests(); }
