// The main road with no pause between a tool call's announcement and its tool's work
// (see ../main_road.mjs).
import { mainRoad } from "../main_road.mjs";

export default (h) => mainRoad(h, 0);
