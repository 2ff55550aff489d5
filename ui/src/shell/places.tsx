// The screens the gate and the app root show. The film window and Settings load when first shown,
// or once the first screen is up, so the first paint waits for neither.
import { lazy, Suspense } from "react";
import { SignInScreen } from "../account";

export function SignIn() {
  return <SignInScreen />;
}

const loadFilm = () => import("../film/FilmPlace");
const loadSettings = () => import("../settings/Settings");
const Film = lazy(() => loadFilm().then((m) => ({ default: m.FilmPlace })));
const SettingsPanel = lazy(() => loadSettings().then((m) => ({ default: m.Settings })));

export function FilmWindow({ name }: { name: string }) {
  return (
    <Suspense fallback={null}>
      <Film name={name} />
    </Suspense>
  );
}

export function Settings() {
  return (
    <Suspense fallback={null}>
      <SettingsPanel />
    </Suspense>
  );
}

/** How long after the app root's first paint the two places' code is fetched. */
export const WARM_PLACES_AFTER = 1_500;

/** Fetches both places' code ahead of their first showing; a failure is met again when shown. */
export function warmPlaces(): void {
  void loadFilm().catch(() => {});
  void loadSettings().catch(() => {});
}
