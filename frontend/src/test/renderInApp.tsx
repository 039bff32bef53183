import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { AppProvider, type AppServices } from "../shell/appContext";

/** Draws a part of the page with the app's services around it, as App does. */
export function renderInApp(ui: ReactElement, services: AppServices) {
  return render(<AppProvider services={services}>{ui}</AppProvider>);
}
