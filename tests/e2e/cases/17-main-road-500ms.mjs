// The main road with a pause of half a second between a tool call's announcement and its tool's
// work, as a real agent's tools take (see ../main_road.mjs).
import { mainRoad } from "../main_road.mjs";

export default (h) => mainRoad(h, 500);
