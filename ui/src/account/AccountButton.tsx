import { useRef } from "react";
import { HardDriveUpload, LogOut, Settings } from "lucide-react";
import { ops } from "../commands";
import { useAccount, type AccountUser } from "../shell/account";
import { openMenu, type MenuItem } from "../shell/hud";
import { useUi } from "../ui";
import { signOut } from "./actions";
import { askToBringIn } from "./bring";

export function Face({ user, size = 24 }: { user: AccountUser; size?: number }) {
  return user.photo ? (
    <img className="account-face" src={user.photo} alt="" width={size} height={size} draggable={false} />
  ) : (
    <span className="account-face initials" style={{ width: size, height: size, fontSize: Math.round(size * 0.45) }} aria-hidden="true">
      {user.initial}
    </span>
  );
}

/** Films made on this computer that could come into the account; 0 when the question can't be asked. */
async function toBring(): Promise<number> {
  try {
    const a = (await ops.bringAsk()) as { count?: unknown };
    return typeof a?.count === "number" ? a.count : 0;
  } catch {
    return 0;
  }
}

/**
 * The person's photo or initials; it opens the account menu: below it on home, above it in the
 * sidebar's foot ("panel").
 */
export function AccountButton({ placement = "home" }: { placement?: "home" | "panel" }) {
  const account = useAccount();
  const button = useRef<HTMLButtonElement>(null);
  const opening = useRef(false);
  const user = account?.user;
  if (!user) return null;

  const open = async () => {
    if (opening.current) return;
    opening.current = true;
    const count = await toBring();
    opening.current = false;
    const b = button.current;
    if (!b?.isConnected) return;
    const items: MenuItem[] = [
      {
        head: (
          <span className="menu-person">
            <Face user={user} size={32} />
            <span className="menu-person-text">
              <span className="menu-person-name">{user.name}</span>
              <span className="menu-person-email">{user.email}</span>
            </span>
          </span>
        ),
      },
      "separator",
      { label: "Settings", hint: "⌘,", mark: <Settings size={14} aria-hidden="true" />, run: () => useUi.getState().setPanel("setup") },
    ];
    if (count > 0) {
      items.push({ label: "Bring projects from this computer…", mark: <HardDriveUpload size={14} aria-hidden="true" />, run: () => void askToBringIn(count) });
    }
    items.push("separator", { label: "Sign out", mark: <LogOut size={14} aria-hidden="true" />, run: () => void signOut() });
    const r = b.getBoundingClientRect();
    if (placement === "panel") openMenu("Account", items, r.left, r.top - 4, true, r);
    else openMenu("Account", items, r.right - 240, r.bottom + 4, false, r);
  };

  return (
    <button
      ref={button}
      type="button"
      className="account"
      title={user.name}
      aria-label={user.name}
      aria-haspopup="menu"
      onClick={() => void open()}
    >
      <Face user={user} />
    </button>
  );
}
