// Ear clipping over a doubly linked ring. Convex corners never turn reflex
// as ears are cut, so the ear test only looks at the corners that were
// reflex at the start, kept in a grid over the ring's box and searched in
// the cells the candidate triangle's box covers.
#include <algorithm>
#include <cmath>

#include "src/basemap/base_map.hpp"

namespace halvoren::basemap {
namespace {

struct Pt {
  double x, y;
};

double cross(const Pt& a, const Pt& b, const Pt& c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

bool same(const Pt& a, const Pt& b) { return a.x == b.x && a.y == b.y; }

// p inside or on the edges of the counter-clockwise triangle abc.
bool in_triangle(const Pt& a, const Pt& b, const Pt& c, const Pt& p) {
  return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
}

}  // namespace

std::vector<std::uint32_t> triangulate_ring(std::span<const float> points) {
  std::vector<std::uint32_t> out;
  std::size_t n = points.size() / 2;
  if (n >= 2 && points[0] == points[2 * (n - 1)] && points[1] == points[2 * (n - 1) + 1]) --n;
  if (n < 3) return out;
  std::vector<Pt> pt(n);
  for (std::size_t i = 0; i < n; ++i) pt[i] = {points[2 * i], points[2 * i + 1]};
  double area = 0;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) area += (pt[j].x - pt[i].x) * (pt[j].y + pt[i].y);
  // area > 0: counter-clockwise. Work counter-clockwise throughout.
  const bool ccw = area > 0;
  auto corner = [&](std::size_t i) { return ccw ? i : n - 1 - i; };
  std::vector<Pt> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = pt[corner(i)];
  std::vector<std::uint32_t> prev(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<std::uint32_t>((i + n - 1) % n);
    next[i] = static_cast<std::uint32_t>((i + 1) % n);
  }
  std::vector<char> removed(n, 0);
  std::vector<char> reflex(n, 0);
  std::vector<std::uint32_t> reflex_list;
  double x0 = p[0].x, y0 = p[0].y, x1 = x0, y1 = y0;
  for (std::size_t i = 0; i < n; ++i) {
    x0 = std::min(x0, p[i].x);
    y0 = std::min(y0, p[i].y);
    x1 = std::max(x1, p[i].x);
    y1 = std::max(y1, p[i].y);
    if (cross(p[prev[i]], p[i], p[next[i]]) <= 0) {
      reflex[i] = 1;
      reflex_list.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The grid: about one reflex corner a cell, its cells in one array.
  const std::size_t side = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(double(reflex_list.size()))));
  const double cw = (x1 - x0) / double(side), ch = (y1 - y0) / double(side);
  auto cell_x = [&](double x) {
    return cw > 0 ? std::min(side - 1, static_cast<std::size_t>(std::max(0.0, (x - x0) / cw))) : std::size_t{0};
  };
  auto cell_y = [&](double y) {
    return ch > 0 ? std::min(side - 1, static_cast<std::size_t>(std::max(0.0, (y - y0) / ch))) : std::size_t{0};
  };
  std::vector<std::uint32_t> cell_start(side * side + 1, 0), cells(reflex_list.size());
  for (std::uint32_t r : reflex_list) ++cell_start[cell_y(p[r].y) * side + cell_x(p[r].x) + 1];
  for (std::size_t c = 1; c < cell_start.size(); ++c) cell_start[c] += cell_start[c - 1];
  {
    std::vector<std::uint32_t> fill(cell_start.begin(), cell_start.end() - 1);
    for (std::uint32_t r : reflex_list) cells[fill[cell_y(p[r].y) * side + cell_x(p[r].x)]++] = r;
  }

  auto is_ear = [&](std::uint32_t i) {
    const Pt &a = p[prev[i]], &b = p[i], &c = p[next[i]];
    if (cross(a, b, c) <= 0) return false;
    const double lo = std::min({a.x, b.x, c.x}), hi = std::max({a.x, b.x, c.x});
    const double ylo = std::min({a.y, b.y, c.y}), yhi = std::max({a.y, b.y, c.y});
    const std::size_t cx0 = cell_x(lo), cx1 = cell_x(hi), cy0 = cell_y(ylo), cy1 = cell_y(yhi);
    for (std::size_t cy = cy0; cy <= cy1; ++cy)
      for (std::size_t cx = cx0; cx <= cx1; ++cx)
        for (std::uint32_t k = cell_start[cy * side + cx]; k < cell_start[cy * side + cx + 1]; ++k) {
          const std::uint32_t r = cells[k];
          if (removed[r] || !reflex[r] || r == prev[i] || r == i || r == next[i]) continue;
          const Pt& q = p[r];
          if (q.x < lo || q.x > hi || q.y < ylo || q.y > yhi) continue;
          if (same(q, a) || same(q, b) || same(q, c)) continue;
          if (in_triangle(a, b, c, q)) return false;
        }
    return true;
  };
  // Triangles turn the way the ring turns.
  auto emit = [&](std::uint32_t i) {
    out.push_back(static_cast<std::uint32_t>(corner(ccw ? prev[i] : next[i])));
    out.push_back(static_cast<std::uint32_t>(corner(i)));
    out.push_back(static_cast<std::uint32_t>(corner(ccw ? next[i] : prev[i])));
  };
  auto unlink = [&](std::uint32_t i) {
    removed[i] = 1;
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
    for (std::uint32_t j : {prev[i], next[i]})
      if (reflex[j] && cross(p[prev[j]], p[j], p[next[j]]) > 0) reflex[j] = 0;
  };

  out.reserve((n - 2) * 3);
  std::size_t left = n;
  std::uint32_t i = 0;
  std::size_t misses = 0;
  while (left > 3) {
    const double turn = cross(p[prev[i]], p[i], p[next[i]]);
    // A repeated or straight-through corner covers no area and is dropped;
    // an ear is cut; after a full turn without an ear (a ring touching
    // itself) the corner is cut anyway, so the cutting always ends.
    const bool flat = turn == 0 && (same(p[prev[i]], p[i]) || same(p[i], p[next[i]]) ||
                                    (p[i].x - p[prev[i]].x) * (p[next[i]].x - p[i].x) +
                                            (p[i].y - p[prev[i]].y) * (p[next[i]].y - p[i].y) >= 0);
    if (flat || is_ear(i) || misses > left) {
      if (!flat && turn > 0) emit(i);
      const std::uint32_t back = prev[i];
      unlink(i);
      --left;
      i = back;
      misses = 0;
      continue;
    }
    i = next[i];
    ++misses;
  }
  if (left == 3 && cross(p[prev[i]], p[i], p[next[i]]) > 0) emit(i);
  return out;
}

}  // namespace halvoren::basemap
