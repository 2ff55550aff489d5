import { useQuery, useSettingsCount } from "../cache";
import { ops } from "../commands";

/** Whether prices are shown; a settings change makes the key anew, so it is read again then. */
export function usePricesShown(): boolean {
  const n = useSettingsCount();
  return useQuery<boolean>(["prices", n], () => ops.pricesShown()).data ?? false;
}
