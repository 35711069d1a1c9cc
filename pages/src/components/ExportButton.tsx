// A button that makes a workbook and saves it. Making a large one takes a while before the save
// dialog opens, so the button says so and takes no second press meanwhile; once saved, the line
// beside it says where the file went.
import { useRef, useState } from "react";
import { saveWorkbookAs } from "../desktop";
import { Download, RefreshCw } from "./icons";
import { Said } from "./StatusRegion";

export interface ExportButtonProps {
  label: string;
  fileName: string;
  /** Makes the workbook's bytes (a request to the service). */
  make: () => Promise<Blob>;
  /** Shows a failure (the page's notice). */
  onFailure: (failure: unknown) => void;
  disabled?: boolean;
  /** The page's status region, where it has one; else the line beside the button is the region. */
  say?: (text: string) => void;
}

export function ExportButton({ label, fileName, make, onFailure, disabled = false, say }: ExportButtonProps) {
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<{ text: string } | null>(null);
  const alive = useRef(true);

  const run = async () => {
    setBusy(true);
    setSaved(null);
    try {
      const where = await saveWorkbookAs(await make(), fileName);
      if (where !== null && alive.current) {
        setSaved({ text: `Saved to ${where}` });
        say?.(`Saved to ${where}`);
      }
    } catch (failure) {
      if (alive.current) onFailure(failure);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <span
      className="export-action"
      ref={(box) => {
        alive.current = box !== null;
      }}
    >
      <button type="button" className="button button--secondary" disabled={disabled || busy} onClick={() => void run()}>
        {busy ? <RefreshCw size={16} aria-hidden="true" className="is-spinning" /> : <Download size={16} aria-hidden="true" />}
        {busy ? "Preparing workbook..." : label}
      </button>
      <small role={say ? undefined : "status"} title={saved?.text}>
        <Said of={saved}>{saved?.text}</Said>
      </small>
    </span>
  );
}
