import { useCallback, useEffect, useMemo, useState } from "react";
import { LocalApiClient } from "../api/client";
import type { BootstrapResponse, Runtime, SetupRequest } from "../api/types";
import { restartLocalService } from "../desktop";
import { RuntimeHandshake, RuntimeStartError } from "../runtime";
import { SetupWizard } from "../screens/setup/SetupWizard";
import { UnlockScreen } from "../screens/unlock/UnlockScreen";
import { WorkspaceShell } from "../screens/workspace/WorkspaceShell";
import { latestOnly } from "./latest";
import { StartupErrorScreen, type StartupError } from "./StartupErrorScreen";
import { StartupScreen } from "./StartupScreen";

function startupError(error: unknown, fallback: string, code: string): StartupError {
  if (error instanceof RuntimeStartError) return { message: error.message, code: error.code };
  if (error instanceof Error) return { message: error.message, code };
  return { message: fallback, code };
}

/** The root component: waits for the local service, then shows set-up, unlock or the workspace. */
export function AppRoot() {
  const [runtime, setRuntime] = useState<Runtime | null>(null);
  const [bootstrap, setBootstrap] = useState<BootstrapResponse | null>(null);
  const [error, setError] = useState<StartupError | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [restarting, setRestarting] = useState(false);

  // Only the newest bootstrap read's answer is kept, so an older "unlocked" answer that arrives
  // late never shows the workspace over a locked vault.
  const [bootstrapReads] = useState(() => latestOnly<BootstrapResponse>(setBootstrap));

  // One client per runtime: screens that reload when handed a new client do so once per start.
  const client = useMemo(() => (runtime ? LocalApiClient(runtime) : null), [runtime]);

  useEffect(() => {
    let current = true;
    setError(null);
    setRuntime(null);
    setBootstrap(null);
    bootstrapReads.cancel();
    (async () => {
      try {
        const ready = await RuntimeHandshake();
        if (!current) return;
        setRuntime(ready);
        await bootstrapReads.run(() => LocalApiClient(ready).bootstrap());
      } catch (failure) {
        if (current) setError(startupError(failure, "Tovana Desktop could not start.", "LOCAL_API_UNAVAILABLE"));
      }
    })();
    return () => {
      current = false;
      bootstrapReads.cancel();
    };
  }, [attempt, bootstrapReads]);

  const refresh = useCallback(async () => {
    if (client) await bootstrapReads.run(() => client.bootstrap());
  }, [client, bootstrapReads]);

  const completeSetup = useCallback(
    async (request: SetupRequest) => {
      if (!client) throw new Error("The local service is not ready.");
      try {
        await client.setup(request);
      } catch (failure) {
        // A set-up whose answer was lost is refused on the retry as already configured. One
        // re-read lets the screen follow the service instead of a wizard that cannot succeed;
        // a failing re-read changes nothing, and the wizard shows the set-up's own message.
        await refresh().catch(() => undefined);
        throw failure;
      }
      await refresh();
    },
    [client, refresh],
  );

  const restart = useCallback(async () => {
    setRestarting(true);
    setError(null);
    try {
      await restartLocalService();
      setAttempt((n) => n + 1);
    } catch (failure) {
      setError(startupError(failure, "Tovana Desktop could not restart.", "LOCAL_SERVICE_RESTART_FAILED"));
    } finally {
      setRestarting(false);
    }
  }, []);

  if (error) return <StartupErrorScreen error={error} restarting={restarting} onRestart={restart} />;
  if (!runtime || !client || !bootstrap) return <StartupScreen />;
  if (bootstrap.setup_complete && bootstrap.vault_state !== "unlocked") {
    return <UnlockScreen bootstrap={bootstrap} client={client} onRefresh={refresh} />;
  }
  if (bootstrap.setup_complete) {
    return <WorkspaceShell bootstrap={bootstrap} runtime={runtime} client={client} onRefresh={refresh} />;
  }
  return <SetupWizard onComplete={completeSetup} />;
}
