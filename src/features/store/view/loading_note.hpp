#pragma once
// The central area's one line while a store is read on a worker:
// "Loading…", centred across the area and 40% down its `height`.
namespace halvoren::store_views {

void draw_loading_note(float height);

}  // namespace halvoren::store_views
