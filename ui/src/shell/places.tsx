// The screens that arrive with their own issues, kept as places the gate and the app root show.
import { SignInScreen } from "../account";

export function SignIn() {
  return <SignInScreen />;
}

export { FilmWindow } from "../film";

export { Settings } from "../settings";
