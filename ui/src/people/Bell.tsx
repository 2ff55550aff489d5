import { useState } from "react";
import { Bell as BellIcon } from "lucide-react";
import { ops } from "../commands";
import { cache, useQuery } from "../cache";
import { Face } from "../home/places";
import { Popover } from "../shell/hud";
import { useUi } from "../ui";
import { BELL_KEY, bellLine, bellText, loadNotifications, openNotification, type Notification } from "./bell";

/** The bell button and its popover of notifications. */
export function Bell({ side = "bottom", align = "start" }: { side?: "bottom" | "right"; align?: "start" | "end" }) {
  const list = useQuery<Notification[]>(BELL_KEY, loadNotifications).data ?? [];
  const film = useUi((s) => s.projectId);
  const [open, setOpen] = useState(false);
  const unread = list.some((n) => !n.read);
  const readAll = () => {
    cache.set<Notification[]>(BELL_KEY, (old) => (old ?? []).map((n) => ({ ...n, read: true })));
    void ops.notificationsRead(null).catch(() => cache.reload(BELL_KEY));
  };
  return (
    <Popover
      label="Notifications"
      side={side}
      align={align}
      className="popover bell-popover"
      open={open}
      onOpenChange={setOpen}
      trigger={
        <button type="button" className="quiet bell" aria-label={unread ? "Notifications, unread" : "Notifications"} title="Notifications" data-unread={unread || undefined}>
          <BellIcon size={14} aria-hidden="true" />
          {unread && <span className="bell-dot" aria-hidden="true" />}
        </button>
      }
    >
      <div className="bell-head">
        <h2>Notifications</h2>
        {unread && (
          <button type="button" className="quiet" onClick={readAll}>
            Mark all read
          </button>
        )}
      </div>
      {list.length === 0 ? (
        <p className="bell-empty">No notifications</p>
      ) : (
        <ul className="bell-list">
          {list.map((n) => {
            const text = bellText(n);
            return (
              <li key={n.id}>
                <button
                  type="button"
                  className="bell-row"
                  data-id={n.id}
                  data-unread={!n.read || undefined}
                  onClick={() => {
                    setOpen(false);
                    openNotification(n);
                  }}
                >
                  <Face name={n.actor} photo={n.photo_url} size={24} />
                  <span className="bell-text">
                    <span className="bell-line">{bellLine(n, film)}</span>
                    {text && <span className="bell-note">{text}</span>}
                  </span>
                  {!n.read && <span className="bell-dot" aria-hidden="true" />}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Popover>
  );
}
