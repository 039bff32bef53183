import { buildTable, type MainRow } from "./translate";

const MAIN: Record<string, MainRow> = {
  app_name: ["Pebblix Zuva", "Pebblix Zuva", "Pebblix Zuva", "Pebblix Zuva", "Pebblix Zuva"],
  msg_kibo: ["小木", "小木", "Kibo", "키보", "キボ"],
};

const THAI: Record<string, string> = {
  app_name: "Pebblix Zuva",
  msg_kibo: "คิโบ",
};

export const TEXTS = buildTable(MAIN, THAI);
